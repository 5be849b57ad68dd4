zurid_bench(fleet DEPS zurid_delivery zurid_metrics)
