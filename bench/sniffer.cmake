zurid_bench(sniffer DEPS zurid_tcp zurid_capture zurid_metrics)
