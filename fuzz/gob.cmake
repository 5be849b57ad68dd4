zurid_fuzz(gob DEPS zurid_util)
