zurid_bench(event_path DEPS zurid_metrics)
target_include_directories(event_path_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_sources(event_path_bench PRIVATE counting_new.cc)
