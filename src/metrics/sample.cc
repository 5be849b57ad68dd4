#include "metrics/sample.h"

namespace zurid::metrics {

void Sample::Add(Specimen s) {
  // One lookup: names are nearly always new (a flush writes each once).
  auto [it, fresh] = Points.try_emplace(s.Name);
  it->second = std::move(s);
}

const Specimen* Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? nullptr : &it->second;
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
