#pragma once
// The agent's signal task, started by the first lines of main and kept to the end of the
// process, so that no signal finds the agent without an answer, also while it starts:
//   - SIGINT, SIGTERM, SIGUSR1, SIGUSR2: the exit line, then the orderly shutdown; a second
//     one, or the shutdown lasting longer than the grace period, ends the process at once
//     (status 0);
//   - SIGHUP: the log file and the hooks' files (the query log) are reopened, with one line;
//   - SIGPIPE is ignored.
#include <functional>
#include <stop_token>
#include <string>

#include "util/deadline.h"
#include "util/mutex.h"
#include "util/task_group.h"

namespace zurid::agent {

// How long an orderly shutdown may take once it was asked for before the process ends anyway,
// with status 0.
inline constexpr util::Duration kShutdownGrace = std::chrono::seconds(10);

class SignalWatch {
 public:
  // Blocks the signals in the calling thread (threads started later inherit the mask) and
  // starts the task. `program` and `version` make the exit line.
  SignalWatch(std::string program, std::string version, util::Duration grace);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Requested by an ending signal, or by RequestShutdown.
  std::stop_token ShutdownToken() const { return shutdown_.get_token(); }
  // Asks for the orderly shutdown (the watchdog, a sniffer that stopped); the grace period
  // starts.
  void RequestShutdown() { shutdown_.request_stop(); }

  // Runs on every hangup after the log file was reopened (empty: none). Replacing or clearing
  // the hook waits for a hangup being handled.
  void OnHangup(std::function<void()> reopen);

 private:
  void run(std::stop_token stop);
  void hangup();

  const std::string program_, version_;
  const util::Duration grace_;
  std::stop_source shutdown_;
  util::Mutex hookMu_;
  std::function<void()> hook_ ZURID_GUARDED_BY(hookMu_);
  util::TaskGroup task_;  // last: stopped first
};

}  // namespace zurid::agent
