zurid_fuzz(frame DEPS zurid_capture)
