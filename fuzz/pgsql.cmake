# The decoder's sources are compiled into the target directly with the digest library: the
# logging library does not build with clang 14 (its std::expected use), so the fuzz build links
# the two out-of-line functions the decoder needs from stand-ins in pgsql_fuzz.cc.
file(GLOB pgsql_fuzz_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/pgsql/*.cc)
list(FILTER pgsql_fuzz_srcs EXCLUDE REGEX ".*/handler\\.cc$")
add_executable(pgsql_fuzz pgsql_fuzz.cc ${pgsql_fuzz_srcs})
target_include_directories(pgsql_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(pgsql_fuzz PRIVATE ZURID_PGSQL_FUZZ_STANDALONE=1)
target_link_libraries(pgsql_fuzz PRIVATE zurid_digest zurid_util fmt::fmt)
target_link_options(pgsql_fuzz PRIVATE -fsanitize=fuzzer)
