/*
 * Parses metric names and text datagrams, and folds observations into rows by second, host and
 * family. ParseTextDatagram splits lines into observations. PointTable::Add passes each name to
 * ParseMetricName, which tells the kind of row and the column it feeds, and puts the value into a
 * point, error or bucket row, or keeps it by name when it is outside the vocabulary. Take later
 * moves out the rows of finished seconds. The table takes no lock, so calls on it must not
 * overlap.
 */
#include "collect/points.h"

#include <charconv>
#include <functional>

#include "metrics/latency_histogram.h"

namespace zurid::collect {
namespace {

// Cuts the prefix off only when it matches, so a caller can try one alternative after another on
// the same view.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Everything up to the next dot; false when there is no non-empty component.
bool component(std::string_view& s, std::string_view& out) {
  const auto dot = s.find('.');
  // The last part of a name has no dot after it and is refused, since a suffix must still follow.
  if (dot == 0 || dot == std::string_view::npos) return false;
  out = s.substr(0, dot);
  s.remove_prefix(dot + 1);
  return true;
}

// The counter a per-family suffix feeds.
bool suffix(std::string_view s, ParsedName& p) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"tput", "calls"},
      {"time_us", "time_us"},
      {"latency_us", "latency_us"},
      {"affected_rows.tput", "rows"},
      {"errors.tput", "errors"},
      {"warnings.tput", "warnings"},
      {"slow.tput", "slow"},
      {"no_index.tput", "no_index"},
      {"no_good_index.tput", "no_good_index"},
  };
  for (const auto& [sfx, col] : kColumns) {
    if (s == sfx) {
      p.column = col;
      return true;
    }
  }
  if (consume(s, "latency.b") && s.ends_with(".tput")) {
    // Five is the length of ".tput": "latency.b12.tput" leaves "12", which is bucket 12.
    const std::string_view digits = s.substr(0, s.size() - 5);
    int b = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), b);
    // A leading zero is refused so that each bucket has one spelling; rows are keyed by this text,
    // and "07" would be counted apart from "7".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || b < 0 ||
        b >= metrics::kLatencyBuckets || (digits.size() > 1 && digits[0] == '0'))
      return false;
    p.column = "bucket";
    p.code = digits;
    p.bucket = b;
    return true;
  }
  // "errors.1062.tput" feeds the code 1062; the size check refuses an empty code, as in
  // "errors..tput".
  if (consume(s, "errors.") && s.ends_with(".tput") && s.size() > 5) {
    p.column = "error";
    p.code = s.substr(0, s.size() - 5);
    return true;
  }
  return false;
}

bool parseHex(std::string_view s, uint64_t& v) {
  // An id has all 16 digits, with zeros in front: "00000000000000ff" is 255.
  if (s.size() != 16) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// An empty kind means the name is outside the vocabulary, so each failure returns {} rather than a
// half-filled result. Parts of the result are views into m and must not outlive its text.
// "host.queries.q.00000000000000ff.tput" gives kind q, family 255 and column calls.
ParsedName ParseMetricName(std::string_view m) {
  ParsedName p;
  std::string_view rest = m;
  if (!consume(rest, "host.")) return {};
  if (consume(rest, "totals.queries.")) {
    if (consume(rest, "tagged.")) {
      p.kind = "tagged";
    } else {
      p.kind = "total";
    }
  } else if (consume(rest, "queries.tagged.")) {
    // "name.value": two components, kept together.
    std::string_view n, v;
    // This form is tried before plain "queries.", whose one-letter action would refuse "tagged".
    // From "app.web.tput" the name is the first 3 + 1 + 3 characters, "app.web".
    const std::string_view start = rest;
    if (!component(rest, n) || !component(rest, v)) return {};
    p.kind = "tag";
    p.name = start.substr(0, n.size() + 1 + v.size());
  } else if (consume(rest, "queries.")) {
    std::string_view action, id;
    if (!component(rest, action) || action.size() != 1 || action.find_first_of("qepc") != 0) return {};
    if (!component(rest, id) || !parseHex(id, p.family)) return {};
    p.kind = action;
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kSets[] = {
        {"dbs.", "db"}, {"users.", "user"}, {"callers.", "caller"}, {"verbs.", "verb"}};
    for (const auto& [prefix, kind] : kSets) {
      if (consume(rest, prefix)) {
        if (!component(rest, p.name)) return {};
        p.kind = kind;
        break;
      }
    }
    if (p.kind.empty()) return {};
  }
  if (!suffix(rest, p)) return {};
  return p;
}

// Decides by the first byte alone, as a text line is expected to start with a host number or a
// metric name. An empty datagram counts as text, and ParseTextDatagram then refuses it.
bool LooksBinary(std::string_view d) {
  if (d.empty()) return false;
  const auto c = static_cast<unsigned char>(d[0]);
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

util::Result<std::vector<Obs>> ParseTextDatagram(std::string_view d) {
  std::vector<Obs> out;
  while (!d.empty()) {
    const auto nl = d.find('\n');
    std::string_view line = d.substr(0, nl);
    d.remove_prefix(nl == std::string_view::npos ? d.size() : nl + 1);
    if (line.empty()) continue;
    std::string_view f[4];
    int n = 0;
    while (!line.empty()) {
      if (n == 4) return util::Fail("too many fields in a line");
      const auto sp = line.find(' ');
      f[n] = line.substr(0, sp);
      // Two spaces in a row make an empty field; a single space at the end of a line does not, as
      // the loop ends there.
      if (f[n].empty()) return util::Fail("empty field in a line");
      ++n;
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    if (n < 3) return util::Fail("too few fields in a line");
    Obs o;
    // Index of the name: 1 when a host id comes first, otherwise 0.
    int i = 0;
    if (n == 4) {
      auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.host);
      if (ec != std::errc() || p != f[0].data() + f[0].size()) return util::Fail("bad host id");
      i = 1;
    }
    o.name = f[i];
    std::string_view value = f[i + 1];
    if (f[i + 2].size() != 1) return util::Fail("bad type letter");
    o.type = f[i + 2][0];
    if (o.type == 't') {
      if (!value.ends_with("us")) return util::Fail("duration without us");
      value.remove_suffix(2);
    } else if (o.type != 'c' && o.type != 'd' && o.type != 'g') {
      return util::Fail("unknown type letter");
    }
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), o.value);
    if (ec != std::errc() || p != value.data() + value.size() || value.empty())
      return util::Fail("bad value");
    // Microseconds become nanoseconds; Add divides by 1000 again for the rows it keeps by name.
    if (o.type == 't') o.value *= 1000;
    out.push_back(o);
  }
  if (out.empty()) return util::Fail("empty datagram");
  return out;
}

std::size_t PointTable::KeyHash::operator()(const FamilyKey& k) const {
  // Equal keys must hash alike, so only fields that take part in the comparison of keys may be
  // mixed in.
  std::size_t h = std::hash<uint64_t>()(k.family ^ (static_cast<uint64_t>(k.ts) << 32) ^
                                        (k.host * 0x9e3779b97f4a7c15ull));
  h ^= std::hash<std::string_view>()(k.name) + 0x9e3779b9 + (h << 6) + (h >> 2);
  h ^= std::hash<std::string_view>()(k.kind) + (h << 6) + (h >> 2);
  return h;
}

std::size_t PointTable::ErrHash::operator()(const ErrKey& k) const {
  return KeyHash()(k.key) ^ std::hash<std::string_view>()(k.code);
}

void PointTable::Add(const Obs& o, uint32_t arrival) {
  // A zero time means the observation carries none, so it counts for the second it arrived in.
  const uint32_t ts = o.ts ? o.ts : arrival;
  const ParsedName p = ParseMetricName(o.name);
  if (p.kind.empty()) {
    // The agent's own metrics (and any name outside the family vocabulary) are kept by name;
    // durations in microseconds like everything else.
    agent_.push_back(AgentPointRow{ts, o.host, std::string(o.name), o.type == 't' ? o.value / 1000 : o.value,
                                   o.type ? o.type : 'g'});
    return;
  }
  // One key object is reused, so a lookup need not build new strings. Each field has to be set
  // here, or a value would remain from the previous call.
  scratch_.ts = ts;
  scratch_.host = o.host;
  scratch_.kind.assign(p.kind);
  scratch_.family = p.family;
  scratch_.name.assign(p.name);
  if (p.column == "bucket") {
    ErrKey k{scratch_, std::string(p.code)};
    auto [it, fresh] = buckets_.try_emplace(k);
    // A new row needs its key and bucket filled in; a repeated one only adds to the count.
    if (fresh) {
      it->second.key = k.key;
      it->second.bucket = p.bucket;
    }
    it->second.count += o.value;
    return;
  }
  if (p.column == "error") {
    ErrKey k{scratch_, std::string(p.code)};
    auto [it, fresh] = errors_.try_emplace(k);
    if (fresh) {
      it->second.key = k.key;
      it->second.code = k.code;
    }
    it->second.count += o.value;
    return;
  }
  auto it = points_.find(scratch_);
  // The row, with its own copy of the key, is made only for a key not seen yet.
  if (it == points_.end()) it = points_.emplace(scratch_, PointRow{scratch_}).first;
  PointRow& r = it->second;
  // A family's second arrives once; a repeated point (a resent datagram) is added, as the
  // aggregator would sum it. The mean is not a sum: the last one stands.
  switch (p.column[0]) {
    // The first letter is enough here: "bucket" and "error" have returned above, and only the two
    // no_ columns share one. A new column whose letter is taken would need a further test.
    case 'c':
      r.calls += o.value;
      break;
    case 't':
      r.timeUs += o.value;
      break;
    case 'l':
      r.latencyUs = o.value;
      break;
    case 'r':
      r.rows += o.value;
      break;
    case 'e':
      r.errors += o.value;
      break;
    case 'w':
      r.warnings += o.value;
      break;
    case 's':
      r.slow += o.value;
      break;
    case 'n':
      (p.column == "no_index" ? r.noIndex : r.noGoodIndex) += o.value;
      break;
  }
}

void PointTable::Take(uint32_t before, std::vector<PointRow>& points, std::vector<ErrorRow>& errors,
                      std::vector<BucketRow>& buckets, std::vector<AgentPointRow>& agent) {
  // The bound is exclusive: with before at 100, second 99 is taken and second 100 goes on
  // collecting. An observation that comes for a second already taken starts a new row.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->first.key.ts < before) {
      buckets.push_back(std::move(it->second));
      // The erased iterator is no longer valid, so the walk goes on from the one erase returns.
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = points_.begin(); it != points_.end();) {
    if (it->first.ts < before) {
      points.push_back(std::move(it->second));
      it = points_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = errors_.begin(); it != errors_.end();) {
    if (it->first.key.ts < before) {
      errors.push_back(std::move(it->second));
      it = errors_.erase(it);
    } else {
      ++it;
    }
  }
  // Named values are not folded: each is its own row.
  for (auto& a : agent_) agent.push_back(std::move(a));
  // The bound does not apply to these, so they leave with the first Take after they were added.
  agent_.clear();
}

}  // namespace zurid::collect
