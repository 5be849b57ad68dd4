#include "util/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/error.h"
#include "util/panic.h"

namespace zurid::util {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw Panic("eventfd: " + ErrnoText(errno));
}

EventFd::~EventFd() { ::close(fd_); }

void EventFd::Signal() const {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses a write, and that one is already signalled.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventFd::Drain() const {
  uint64_t n = 0;
  while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

}  // namespace zurid::util
