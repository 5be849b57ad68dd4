#pragma once
// Benchmarks that count heap allocations link counting_new.cc, which replaces the global
// operator new for the whole executable.
#include <cstdint>

namespace zurid::bench {

// Allocations through operator new since the program started, on every thread.
uint64_t Allocations();

}  // namespace zurid::bench
