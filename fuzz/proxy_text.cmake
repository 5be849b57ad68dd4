# Only the text handling of the dialers: the HTTP transport of the same library is not needed.
zurid_fuzz(proxy_text DEPS zurid_util)
target_sources(proxy_text_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/net/dial.cc ${PROJECT_SOURCE_DIR}/src/net/host_port.cc
  ${PROJECT_SOURCE_DIR}/src/net/socket.cc)
