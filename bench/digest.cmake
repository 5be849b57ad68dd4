zurid_bench(digest DEPS zurid_digest)
