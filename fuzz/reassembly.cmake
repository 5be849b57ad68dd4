zurid_fuzz(reassembly DEPS zurid_tcp)
