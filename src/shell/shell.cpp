// shell subsystem
