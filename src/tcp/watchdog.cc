/*
 * Each tick compares freshly resolved bindings text with a remembered baseline and, if an
 * inactivity callback was given, consumes the shared atomic traffic flags. Both checks report
 * through one message string, and a non-empty message leads to the single shutdown path. Missing
 * hooks are filled in before the loop first uses them.
 */
#include "tcp/watchdog.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"
#include "tcp/bindings.h"
#include "util/task_group.h"

namespace zurid::tcp {

namespace {

void fillDefaults(WatchdogHooks& h, const std::vector<std::string>& devices, const std::string& binding,
                  bool supportIPv6) {
  if (!h.waitTick) {
    // Held by shared_ptr because std::function may copy the lambda: all copies then advance one
    // deadline. Adding 60 seconds to the old deadline, not to the current time, keeps the work
    // done between ticks from shifting the schedule.
    auto next = std::make_shared<util::Time>(util::SystemNow() + std::chrono::seconds(60));
    h.waitTick = [next](std::stop_token stop) {
      if (!util::SleepUntil(stop, *next)) return false;
      *next += std::chrono::seconds(60);
      return true;
    };
  }
  if (!h.currentBindings)
    h.currentBindings = [devices, binding, supportIPv6] {
      return computeCurrentBindings(devices, binding, supportIPv6);
    };
}

// "[a b c]"
std::string bracketList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Tests and clears in one atomic step, so a flag set concurrently is either consumed now or left
// for a later check.
bool swapOneForZero(std::atomic<uint64_t>& v) {
  uint64_t one = 1;
  return v.compare_exchange_strong(one, 0);
}

}  // namespace

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              SnifferRegistry& sniffers, std::stop_token stop,
              const std::function<void()>& aboutToExitDueToInactivity, const std::function<void()>& endAgent,
              WatchdogHooks hooks) {
  fillDefaults(hooks, devices, binding, supportIPv6);
  // May be empty at startup; the first non-empty result then becomes the baseline.
  std::string origBindings = hooks.currentBindings();
  int retry = 0, inactivityMinutes = 0;
  log::Debug("Network watchdog started");
  for (;;) {
    if (!hooks.waitTick(stop)) {
      log::Debug("Network watchdog was asked to quit");
      return;
    }
    std::string curBindings = hooks.currentBindings();
    std::string abortMsg;
    bool abortDueToInactivity = false;
    if (origBindings.empty()) {
      if (curBindings.empty()) {
        if (++retry == kMaxBindingRetries) abortMsg = "Could not resolve bindings";
      } else {
        origBindings = curBindings;
        retry = 0;
      }
    } else if (curBindings == origBindings) {
      retry = 0;
    } else if (curBindings.empty()) {
      // Only consecutive failures add up: after 14 empty results, one matching result resets the
      // count to 0.
      if (++retry == kMaxBindingRetries)
        abortMsg = fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", bracketList(devices),
                               binding, supportIPv6, origBindings, "unresolvable");
    } else {
      // A different non-empty result aborts at once, without retries.
      abortMsg = fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", bracketList(devices),
                             binding, supportIPv6, origBindings, curBindings);
    }
    if (aboutToExitDueToInactivity) {
      // Activity needs both directions since the last check.
      if (swapOneForZero(sniffers.sniffedResponse) && swapOneForZero(sniffers.sniffedRequest)) {
        inactivityMinutes = 0;
      } else if (++inactivityMinutes >= kMaxInactivityMinutes) {
        // Replaces any bindings message from the same check, so the inactivity callback still
        // runs.
        abortMsg = fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactivityMinutes);
        abortDueToInactivity = true;
      } else {
        log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
      }
    }
    if (!abortMsg.empty()) {
      log::Warn(abortMsg);
      if (abortDueToInactivity) aboutToExitDueToInactivity();
      endAgent();
      // Stays here until stop is requested, so endAgent is called only once.
      while (hooks.waitTick(stop)) {
      }
      log::Debug("BreakLoop worked");
      return;
    }
  }
}

}  // namespace zurid::tcp
