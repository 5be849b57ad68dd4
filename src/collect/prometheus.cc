/*
 * Keeps running totals of what the collector receives and prints them as Prometheus text. Batches
 * come in through Add, which folds them into per-family counters and a table of agent values; Text
 * reads the same state for a scrape. One mutex guards it all, so a scrape sees whole batches and
 * holds up writers while it formats. Both tables have a size limit, because ids and names come
 * from outside and could otherwise grow the memory without end.
 */
#include "collect/prometheus.h"

#include <fmt/format.h>

#include <algorithm>

namespace zurid::collect {
namespace {

// The kinds that carry a query id. Rows for databases, users or totals have family 0 and would all
// pile up under that one id.
bool queryKind(std::string_view k) { return k == "q" || k == "e" || k == "p" || k == "c"; }

// Shortest text that reads back as the same double ("+Inf" is spelled by the caller).
std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

// One pass over the input, so a backslash that was added is not escaped again: a"b becomes a\"b.
std::string PromLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

void MetricsRegistry::Add(const Batch& b) {
  std::lock_guard lk(mu_);
  // Finds or creates a family; null means that the table is full and the id is new. dropped_
  // counts refused rows, so one family can add to it many times.
  auto fam = [&](uint64_t id) -> Family* {
    auto it = families_.find(id);
    if (it != families_.end()) return &it->second;
    if (families_.size() >= kMaxFamilies) {
      ++dropped_;
      return nullptr;
    }
    return &families_[id];
  };
  for (const auto& p : b.points) {
    if (!queryKind(p.key.kind)) continue;
    if (Family* f = fam(p.key.family)) {
      f->calls += p.calls;
      f->errors += p.errors;
      f->timeUs += p.timeUs;
    }
  }
  for (const auto& r : b.buckets) {
    if (!queryKind(r.key.kind)) continue;
    if (Family* f = fam(r.key.family)) f->buckets[r.bucket] += r.count;
  }
  // Comes after the points loop, so that a family first seen in this batch gets its labels at
  // once. A sample alone creates no family.
  for (const auto& s : b.samples) {
    if (auto it = families_.find(s.query); it != families_.end()) {
      it->second.db = s.db;
      it->second.user = s.user;
    }
  }
  for (const auto& a : b.agentPoints) {
    auto key = std::make_pair(a.host, a.name);
    auto it = agent_.find(key);
    if (it == agent_.end()) {
      // The limit stops only new keys; a known one still takes its latest value.
      if (agent_.size() >= kMaxAgentValues) continue;
      it = agent_.emplace(std::move(key), 0).first;
    }
    it->second = a.value;
  }
}

std::string MetricsRegistry::Text(std::size_t top) const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<uint64_t, const Family*>> order;
  order.reserve(families_.size());
  for (const auto& [id, f] : families_) order.emplace_back(id, &f);
  const std::size_t n = std::min(top, order.size());
  // Only the first n places are sorted. The id breaks ties, so equal times print in the same order
  // at every scrape. The pointers in order stay good because mu_ is held to the end.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    [](const auto& a, const auto& b) {
                      if (a.second->timeUs != b.second->timeUs) return a.second->timeUs > b.second->timeUs;
                      return a.first < b.first;
                    });
  order.resize(n);
  std::vector<std::string> labels;
  labels.reserve(n);
  for (const auto& [id, f] : order)
    labels.push_back(
        fmt::format("id=\"{:016x}\",database=\"{}\",user=\"{}\"", id, PromLabel(f->db), PromLabel(f->user)));

  std::string out;
  out.reserve(512 + n * 1024);
  // Prints one metric for all chosen families; labels[i] belongs to order[i]. The divisor turns
  // the stored unit into the printed one: 2500000 us over 1e6 prints 2.5.
  auto counter = [&](std::string_view name, std::string_view help, double Family::*field, double divisor) {
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
    for (std::size_t i = 0; i < n; ++i)
      out += fmt::format("{}{{{}}} {}\n", name, labels[i], number(order[i].second->*field / divisor));
  };
  counter("zurid_query_calls_total", "Executions of the query family counted by the agents.", &Family::calls,
          1);
  counter("zurid_query_errors_total", "Executions of the query family that ended in an error.",
          &Family::errors, 1);
  counter("zurid_query_time_seconds_total", "Time the server spent on the query family's executions.",
          &Family::timeUs, 1e6);
  out +=
      "# HELP zurid_query_latency_seconds Latency of the query family's executions, in the agents' buckets "
      "(8 to each power of two).\n# TYPE zurid_query_latency_seconds histogram\n";
  for (std::size_t i = 0; i < n; ++i) {
    const Family& f = *order[i].second;
    if (f.buckets.empty()) continue;
    double cum = 0, sum = 0;
    // The format wants cumulative counts, and the map yields buckets in ascending order: counts 3
    // and 2 print as 3 and 5, then 5 again for +Inf and for the count.
    for (const auto& [b, c] : f.buckets) {
      cum += c;
      // The sum is the buckets' middles: the agents send no exact sum beside the buckets.
      sum += c * metrics::LatencyBucketMiddleUs(b) / 1e6;
      out += fmt::format("zurid_query_latency_seconds_bucket{{{},le=\"{}\"}} {}\n", labels[i],
                         number(metrics::LatencyBucketUpperUs(b) / 1e6), number(cum));
    }
    out += fmt::format("zurid_query_latency_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels[i], number(cum));
    out += fmt::format("zurid_query_latency_seconds_sum{{{}}} {}\n", labels[i], number(sum));
    out += fmt::format("zurid_query_latency_seconds_count{{{}}} {}\n", labels[i], number(cum));
  }
  out +=
      "# HELP zurid_agent_metric The latest value of each of the agents' own metrics, by host and name.\n"
      "# TYPE zurid_agent_metric gauge\n";
  for (const auto& [key, v] : agent_)
    out += fmt::format("zurid_agent_metric{{host=\"{}\",name=\"{}\"}} {}\n", key.first, PromLabel(key.second),
                       number(v));
  out += fmt::format(
      "# HELP zurid_collect_families Query families the collector keeps counters for.\n"
      "# TYPE zurid_collect_families gauge\nzurid_collect_families {}\n"
      "# HELP zurid_collect_families_dropped_total Family updates dropped: the collector keeps at most {} "
      "families.\n# TYPE zurid_collect_families_dropped_total counter\nzurid_collect_families_dropped_total "
      "{}\n",
      families_.size(), kMaxFamilies, dropped_);
  return out;
}

}  // namespace zurid::collect
