/*
 * Turns a fixed set of signals into return values of an ordinary blocking call.
 * WaitForStandardSignal blocks the set, then polls a signalfd together with an eventfd that a stop
 * request writes to, so a signal, a stop and a deadline all end the same wait. The set has to stay
 * blocked in the other threads too, or the kernel may deliver a signal there instead of leaving it
 * for the descriptor.
 */
#include "sys/signals.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace zurid::sys {

namespace {

sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : StandardSignals) sigaddset(&set, sig);
  return set;
}

// A descriptor closed on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "unknown signal";
  }
}

std::string ExitLine(std::string_view program, std::string_view version, int sig) {
  return fmt::format("{} version {} exiting on {}", program, version, SignalName(sig));
}

void BlockStandardSignals() {
  sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

int WaitForStandardSignal(std::stop_token stop, std::optional<util::Time> deadline) {
  BlockStandardSignals();
  sigset_t set = standardSet();
  const Fd sig{::signalfd(-1, &set, SFD_CLOEXEC)};
  const Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (sig.fd < 0 || wake.fd < 0) return 0;
  // Declared after wake, so it is destroyed first: its destructor waits for a callback running on
  // another thread, and the write cannot hit a closed descriptor.
  const std::stop_callback onStop(stop, [&] {
    const uint64_t one = 1;
    (void)!::write(wake.fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return 0;
    int timeoutMs = -1;
    if (deadline) {
      // Rounding up keeps 0.4 ms from becoming zero, which would return before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - util::SystemNow()).count();
      if (left <= 0) return 0;
      // The cap keeps the value within int; a deadline more than about 12 days away goes round the
      // loop again.
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{sig.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return 0;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(sig.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    }
  }
}

}  // namespace zurid::sys
