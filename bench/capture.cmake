zurid_bench(capture DEPS zurid_capture)
