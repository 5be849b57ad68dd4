#include "sys/signals.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zurid::sys {

namespace {

sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : StandardSignals) sigaddset(&set, sig);
  return set;
}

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
    default:
      return "unknown signal";
  }
}

void BlockStandardSignals() {
  sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(log::LineWriter& out, std::string program, std::string version) {
  BlockStandardSignals();
  sigset_t set = standardSet();
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  out.WriteLine(fmt::format("{} version {} exiting on {}", program, version, SignalName(sig)));
  // The line writer writes unbuffered; flush stdio for anything else the process printed.
  // _Exit: other tasks are still running and may use what static destructors would free.
  std::fflush(nullptr);
  std::_Exit(0);
}

void StartSignalHandler(log::LineWriter& out, std::string program, std::string version) {
  BlockStandardSignals();
  std::thread([&out, program = std::move(program), version = std::move(version)]() mutable {
    HandleStandardSignals(out, std::move(program), std::move(version));
  }).detach();
}

}  // namespace zurid::sys
