zurid_fuzz(proxy_text DEPS zurid_sys)
