#pragma once
// The collector's `GET /metrics`: what it received, in the text format that dashboard and
// alerting tools scrape. Counters run from the collector's start (a restart is a counter reset,
// as scrapers expect): per query family its calls, errors and time, and its latency histogram
// with the agents' own bucket bounds; plus the latest value of every agent self-metric.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/store.h"
#include "metrics/latency_histogram.h"

namespace zurid::collect {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsRegistry {
 public:
  // At most this many families and agent values are kept; later ones are counted, not kept.
  static constexpr std::size_t kMaxFamilies = 100000, kMaxAgentValues = 10000;

  // Everything a receiver hands to the writer passes here (from several threads).
  void Add(const Batch& b);
  // The text for a scrape: the `top` families by total time, then the agents' values.
  std::string Text(std::size_t top = 100) const;

 private:
  struct Family {
    double calls = 0, errors = 0, timeUs = 0;
    std::map<int, double> buckets;
    std::string db, user;  // of its latest sample
  };
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Family> families_;
  std::map<std::pair<uint64_t, std::string>, double> agent_;
  uint64_t dropped_ = 0;
};

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string PromLabel(std::string_view v);

}  // namespace zurid::collect
