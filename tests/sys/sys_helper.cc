// A small program that the sys tests run as a separate process, for what only a second
// process can show: a lock held by someone else, and a signal ending the process.
//
//   sys_helper lock DIR BASE [child]   take the process lock (as a supervisor child with
//                                      "child"), print "locked", wait for end of input
//   sys_helper signal PROGRAM VERSION  start the signal handler and other threads, print
//                                      "ready", wait to be ended by a signal
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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
    sys::StartSignalHandler(log::GetOutput(), argv[2], argv[3]);
    // Workers started after the handler, as the agent's tasks are: they must not take the signal.
    std::mutex mu;
    std::condition_variable cv;
    for (int i = 0; i < 3; i++) {
      std::thread([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [] { return false; });
      }).detach();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: sys_helper lock DIR BASE [child] | signal PROGRAM VERSION\n");
  return 64;
}
