#pragma once
// Splitting texts the way the option and binding syntaxes need it: at every separator, keeping
// empty pieces (callers decide what an empty piece means).
#include <string_view>
#include <vector>

namespace zurid::util {

inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

}  // namespace zurid::util
