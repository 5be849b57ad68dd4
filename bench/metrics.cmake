zurid_bench(metrics DEPS zurid_metrics)
