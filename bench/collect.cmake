# The local collector: datagrams into SQLite, and the family page of 1,000 families.
if(TARGET zurid_collect)
  zurid_bench(collect DEPS zurid_collect zurid_delivery)
endif()
