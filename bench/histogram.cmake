zurid_bench(histogram DEPS zurid_delivery zurid_metrics nlohmann_json::nlohmann_json)
