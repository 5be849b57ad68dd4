# The normaliser is compiled in directly: it needs nothing else of the project, and the util
# library uses std::expected, which clang 14 cannot compile against GCC 12's headers.
zurid_fuzz(digest DEPS OpenSSL::Crypto)
target_sources(digest_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/digest/sql_digest.cc ${PROJECT_SOURCE_DIR}/src/digest/ident.cc)
target_include_directories(digest_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
