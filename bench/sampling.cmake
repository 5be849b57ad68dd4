zurid_bench(sampling DEPS zurid_metrics)
