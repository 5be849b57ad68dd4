zurid_bench(event_path DEPS zurid_metrics)
target_include_directories(event_path_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
