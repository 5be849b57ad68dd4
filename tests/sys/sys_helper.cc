// A small program that the sys tests run as a separate process, for what only a second
// process can show: a lock held by someone else, and a signal ending the process.
//
//   sys_helper lock DIR BASE [child]   take the process lock (as a supervisor child with
//                                      "child"), print "locked", wait for end of input
//   sys_helper signal PROGRAM VERSION  block the signals, start other threads, print "ready",
//                                      wait for a signal, write the exit line and exit 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "sys/process_lock.h"
#include "sys/signals.h"

namespace {

void waitForEndOfInput() {
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zurid;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock" && argc >= 4) {
    sys::LockProcessOrExit(argv[2], argv[3], argc >= 5 && std::strcmp(argv[4], "child") == 0);
    std::printf("locked\n");
    std::fflush(stdout);
    waitForEndOfInput();
    return 0;
  }
  if (mode == "signal" && argc >= 4) {
    sys::BlockStandardSignals();
    // Workers started after the signals were blocked, as the agent's tasks are: they must not
    // take the signal.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; i++) {
      workers.emplace_back([](std::stop_token stop) {
        while (!stop.stop_requested()) ::pause();
      });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int sig = sys::WaitForStandardSignal(std::stop_token());
    log::GetOutput().WriteLine(sys::ExitLine(argv[2], argv[3], sig));
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::fprintf(stderr, "usage: sys_helper lock DIR BASE [child] | signal PROGRAM VERSION\n");
  return 64;
}
