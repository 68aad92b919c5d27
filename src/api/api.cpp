// api subsystem
