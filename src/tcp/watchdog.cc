#include "tcp/watchdog.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "log/log.h"
#include "tcp/bindings.h"

namespace zurid::tcp {

namespace {

void fillDefaults(WatchdogHooks& h, const std::vector<std::string>& devices, const std::string& binding,
                  bool supportIPv6, SnifferRegistry& sniffers, const std::function<void(int)>& exitProcess) {
  if (!h.waitTick) {
    auto next = std::make_shared<util::Time>(util::SystemNow() + std::chrono::seconds(60));
    h.waitTick = [next](util::Chan<int>& quit) {
      util::RecvStatus st;
      quit.recv_until(*next, &st);
      if (st != util::RecvStatus::Timeout) return false;  // a value, or the queue closed
      *next += std::chrono::seconds(60);
      return true;
    };
  }
  if (!h.currentBindings)
    h.currentBindings = [devices, binding, supportIPv6] {
      return computeCurrentBindings(devices, binding, supportIPv6);
    };
  if (!h.scheduleExit)
    h.scheduleExit = [exitProcess](util::Duration d) {
      std::thread([d, exitProcess] {
        std::this_thread::sleep_for(d);
        exitProcess(0);
      }).detach();
    };
  if (!h.nuke) h.nuke = [&sniffers] { std::thread([&sniffers] { sniffers.BreakAll(); }).detach(); };
  if (!h.waitForever)
    h.waitForever = [] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    };
}

// "[a b c]"
std::string bracketList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
  return s + "]";
}

bool swapOneForZero(std::atomic<uint64_t>& v) {
  uint64_t one = 1;
  return v.compare_exchange_strong(one, 0);
}

}  // namespace

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              SnifferRegistry& sniffers, std::shared_ptr<util::Chan<int>> quitNetWatchdog,
              std::function<void()> aboutToExitDueToInactivity, std::function<void(int)> exitProcess,
              WatchdogHooks hooks) {
  fillDefaults(hooks, devices, binding, supportIPv6, sniffers, exitProcess);
  bool exitBegun = false;
  auto cleanupAndExitAfterDuration = [&](util::Duration d) {
    exitBegun = true;
    hooks.scheduleExit(d);
    // No further checks are waited for from here on, which stops the ticker.
  };
  try {
    std::string origBindings = hooks.currentBindings();
    int retry = 0, inactivityMinutes = 0;
    log::Debug("Network watchdog started");
    for (;;) {
      if (!hooks.waitTick(*quitNetWatchdog)) {
        log::Debug("Network watchdog was asked to quit");
        cleanupAndExitAfterDuration(std::chrono::seconds(10));
        hooks.nuke();
        hooks.waitForever();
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
        if (++retry == kMaxBindingRetries)
          abortMsg = fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", bracketList(devices),
                                 binding, supportIPv6, origBindings, "unresolvable");
      } else {
        abortMsg = fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", bracketList(devices),
                               binding, supportIPv6, origBindings, curBindings);
      }
      if (aboutToExitDueToInactivity) {
        // Activity needs both directions since the last check.
        if (swapOneForZero(sniffers.sniffedResponse) && swapOneForZero(sniffers.sniffedRequest)) {
          inactivityMinutes = 0;
        } else if (++inactivityMinutes >= kMaxInactivityMinutes) {
          abortMsg = fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactivityMinutes);
          abortDueToInactivity = true;
        } else {
          log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
        }
      }
      if (!abortMsg.empty()) {
        log::Warn(abortMsg);
        cleanupAndExitAfterDuration(std::chrono::seconds(20));
        if (abortDueToInactivity) aboutToExitDueToInactivity();
        hooks.nuke();
        quitNetWatchdog->recv();
        log::Debug("BreakLoop worked");
        hooks.waitForever();
        return;
      }
    }
  } catch (...) {
    if (exitBegun) exitProcess(0);
    throw;
  }
}

}  // namespace zurid::tcp
