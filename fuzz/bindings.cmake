zurid_fuzz(bindings DEPS zurid_tcp)
