zurid_fuzz(pgsql DEPS zurid_pgsql)
