// ai subsystem
