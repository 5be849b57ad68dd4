# Digest registration against the loopback HTTPS server of the tests (built with the tests).
if(TARGET zurid_test_api_server)
  zurid_bench(api DEPS zurid_delivery zurid_test_api_server)
endif()
