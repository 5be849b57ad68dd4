zurid_fuzz(pgsql DEPS zurid_pgsql)
target_include_directories(pgsql_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
