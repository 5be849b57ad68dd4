#include "util/error.h"

#include <cstring>

namespace zurid::util {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or in a static string of its own.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ErrnoTextLower(int err) {
  std::string s = ErrnoText(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace zurid::util
