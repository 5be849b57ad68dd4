/*
 * Keeps one sample's points in a flat array with a hash index that is allowed to fall behind.
 * Append only extends the array; Put first brings the index up to date, and Find probes the index,
 * then scans the points past indexed_. Observations, comparison and pattern matching walk the
 * array in order.
 */
#include "metrics/sample.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace zurid::metrics {

namespace {

std::size_t hashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

void PointList::indexAt(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  // The probe loop ends only at a free slot, so catchUp must have made room first.
  std::size_t h = hashName(points_[i].Name) & mask;
  while (slots_[h] != 0) h = (h + 1) & mask;
  slots_[h] = static_cast<uint32_t>(i + 1);
}

void PointList::catchUp() {
  // Counts one point beyond the present ones: with 7 points want is 16 and 16 slots do, with 8 it
  // is 18 and the table grows to 32.
  const std::size_t want = 2 * (points_.size() + 1);
  if (slots_.size() < want) {
    // Growing changes the mask and so each home slot, hence indexing restarts at 0.
    slots_.assign(std::max<std::size_t>(16, std::bit_ceil(want)), 0);
    indexed_ = 0;
  }
  for (; indexed_ < points_.size(); ++indexed_) indexAt(indexed_);
}

const Specimen* PointList::Find(std::string_view name) const {
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = hashName(name) & mask; slots_[h] != 0; h = (h + 1) & mask) {
      const Specimen& sp = points_[slots_[h] - 1];
      if (sp.Name == name) return &sp;
    }
  }
  // Appended since the index was last brought up to date.
  for (std::size_t i = indexed_; i < points_.size(); ++i)
    if (points_[i].Name == name) return &points_[i];
  return nullptr;
}

void PointList::Put(Specimen s) {
  catchUp();
  if (const Specimen* old = Find(s.Name)) {
    // The name is unchanged, so the slot that leads to this position stays right.
    points_[static_cast<std::size_t>(old - points_.data())] = std::move(s);
    return;
  }
  points_.push_back(std::move(s));
  indexAt(points_.size() - 1);
  indexed_ = points_.size();
}

void PointList::Append(std::string_view prefix, std::string_view suffix, double value, uint8_t type) {
  Specimen& sp = points_.emplace_back();
  sp.Name.reserve(prefix.size() + suffix.size());
  sp.Name.append(prefix).append(suffix);
  sp.Value = value;
  sp.Type = type;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, sp] : Points)
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  return out;
}

bool Sample::Equal(const Sample& other) const {
  if (Points.size() != other.Points.size()) return false;
  // With unique names, equal sizes and one-way lookups suffice, in whatever order the points were
  // added.
  for (const auto& [name, sp] : Points) {
    const Specimen* o = other.Get(name);
    if (o == nullptr || o->Name != sp.Name || o->Value != sp.Value || o->Type != sp.Type) return false;
  }
  return true;
}

bool MatchMetricName(std::string_view pattern, std::string_view name, std::string_view* sub) {
  size_t p = 0, n = 0;
  std::string_view matched;
  while (p < pattern.size()) {
    if (pattern[p] == '%') {
      // No backtracking: "a.%.c" on "a.bb.c" yields "bb", but "%x" cannot match "ax", since '%'
      // has already taken the x.
      size_t end = name.find('.', n);
      if (end == std::string_view::npos) end = name.size();
      matched = name.substr(n, end - n);
      n = end;
      ++p;
      continue;
    }
    if (n >= name.size() || name[n] != pattern[p]) return false;
    ++n;
    ++p;
  }
  if (n != name.size()) return false;
  if (sub != nullptr) *sub = matched;
  return true;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  for (const auto& [name, sp] : Points) {
    std::string_view sub;
    if (MatchMetricName(pattern, name, &sub)) out.push_back(SpecimenMatch{sp, std::string(sub)});
  }
  return out;
}

}  // namespace zurid::metrics
