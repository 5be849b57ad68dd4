# The decoder is compiled in directly: it needs nothing else of the capture library, and the
# rest of that library uses std::expected, which clang cannot compile against GCC 12's headers.
zurid_fuzz(frame DEPS fmt::fmt)
target_sources(frame_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/capture/tcp_packet.cc ${PROJECT_SOURCE_DIR}/src/capture/ip_text.cc)
target_include_directories(frame_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
