#include "agent/signal_watch.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "sys/signals.h"

namespace zurid::agent {

SignalWatch::SignalWatch(std::string program, std::string version, util::Duration grace)
    : program_(std::move(program)), version_(std::move(version)), grace_(grace) {
  sys::BlockStandardSignals();
  sys::IgnoreBrokenPipe();
  task_.Start("zurid-signals", [this](std::stop_token stop) { run(stop); });
}

SignalWatch::~SignalWatch() { task_.Stop(); }

void SignalWatch::OnHangup(std::function<void()> reopen) {
  util::Lock lk(hookMu_);
  hook_ = std::move(reopen);
}

void SignalWatch::hangup() {
  const auto r = log::Reopen();
  {
    util::Lock lk(hookMu_);
    if (hook_) hook_();
  }
  if (r) {
    log::Printf("{} reopened its log files on hangup", program_);
  } else {
    log::Warnf("{}: reopening the log file on hangup: {}", program_, r.error().msg);
  }
}

void SignalWatch::run(std::stop_token stop) {
  // Until the shutdown: woken by a signal, a stop or a shutdown asked for by someone else.
  {
    std::stop_source wake;
    const std::stop_callback onStop(stop, [&] { wake.request_stop(); });
    const std::stop_callback onShutdown(shutdown_.get_token(), [&] { wake.request_stop(); });
    for (;;) {
      const int sig = sys::WaitForStandardSignal(wake.get_token());
      if (stop.stop_requested()) return;
      if (sig == 0) break;  // the shutdown was asked for
      if (!sys::EndsAgent(sig)) {
        hangup();
        continue;
      }
      log::GetOutput().WriteLine(sys::ExitLine(program_, version_, sig));
      shutdown_.request_stop();
      break;
    }
  }
  // The orderly shutdown runs: a second ending signal or the end of the grace period ends it.
  const util::Time deadline = util::SystemNow() + grace_;
  for (;;) {
    const int sig = sys::WaitForStandardSignal(stop, deadline);
    if (stop.stop_requested()) return;
    if (sig != 0 && !sys::EndsAgent(sig)) {
      hangup();
      continue;
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace zurid::agent
