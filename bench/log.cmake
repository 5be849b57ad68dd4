zurid_bench(log DEPS zurid_log)
