// recording subsystem
