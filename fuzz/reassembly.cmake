# Reassembly and the stream reader are compiled in directly: the tcp library also holds the
# sniffer and bindings, whose std::expected uses clang 14 cannot compile against GCC 12's
# headers. The concepts level is raised so that <expected> declares its templates for the
# few uses these files make; logging is stubbed in the target itself.
zurid_fuzz(reassembly DEPS fmt::fmt)
target_sources(reassembly_fuzz PRIVATE
  ${PROJECT_SOURCE_DIR}/src/tcp/tcp_reader.cc
  ${PROJECT_SOURCE_DIR}/src/tcp/connection.cc
  ${PROJECT_SOURCE_DIR}/src/tcp/handler.cc
  ${PROJECT_SOURCE_DIR}/src/tcp/processor_pool.cc
  ${PROJECT_SOURCE_DIR}/src/tcp/index_list.cc
  ${PROJECT_SOURCE_DIR}/src/capture/tcp_packet.cc
  ${PROJECT_SOURCE_DIR}/src/capture/ip_text.cc)
target_include_directories(reassembly_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(reassembly_fuzz PRIVATE -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
target_link_libraries(reassembly_fuzz PRIVATE Threads::Threads)
