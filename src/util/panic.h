#pragma once
// Panic: a condition fatal to the task that hit it (a programming error, or a stream position
// that cannot exist). It records the stack where it was thrown, so that whoever catches it
// (a connection's processing, a sniffer's exit, the robust task runner) can report where the
// fault was, not only where it was caught. It never unwinds past those catchers.
#include <stdexcept>
#include <string>
#include <vector>

namespace zurid::util {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  // One frame per line, innermost first.
  std::string Stack() const;

 private:
  std::vector<void*> frames_;
};

// The current stack of the calling thread, one frame per line, innermost first, leaving
// out `skip` frames above the caller.
std::string CurrentStack(int skip = 0);

}  // namespace zurid::util
