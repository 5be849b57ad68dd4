zurid_bench(events DEPS zurid_pgsql)
target_include_directories(events_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
