#include "util/error.h"

#include <cstring>

namespace zurid::util {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or in a static string of its own.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace zurid::util
