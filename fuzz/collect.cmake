zurid_fuzz(collect DEPS zurid_collect)
