zurid_bench(aggregator DEPS zurid_delivery)
