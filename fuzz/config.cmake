zurid_fuzz(config DEPS zurid_config)
