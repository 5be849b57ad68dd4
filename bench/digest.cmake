zurid_bench(digest DEPS zurid_digest)
target_sources(digest_bench PRIVATE counting_new.cc)
