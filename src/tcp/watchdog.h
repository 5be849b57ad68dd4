#pragma once
// The network watchdog: ends the agent (status 0, so that its supervisor restarts capture from
// scratch) when the server bindings resolve differently, stop resolving for 15 checks, or when
// no request-and-response traffic was seen for 61 checks in a row. Checks run once a minute.
// How the process ends is the caller's: the watchdog only calls the exit function it is given.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcp/sniffer_registry.h"
#include "util/chan.h"
#include "util/deadline.h"

namespace zurid::tcp {

// What the watchdog waits on and acts through; every member left empty takes its default.
struct WatchdogHooks {
  // Waits for the next check or a value on `quit`: true for a check, false for a quit request.
  // Default: every 60 seconds of the system clock.
  std::function<bool(util::Chan<int>& quit)> waitTick;
  // The device-to-endpoints text. Default: computeCurrentBindings(devices, binding, supportIPv6).
  std::function<std::string()> currentBindings;
  // Ends the process with status 0 after the delay. Default: a thread that sleeps, then calls
  // the watchdog's exit function with 0.
  std::function<void(util::Duration)> scheduleExit;
  // Stops every sniffer. Default: the registry's BreakAll on a thread of its own.
  std::function<void()> nuke;
  // Parks the watchdog once the exit is scheduled. Default: blocks forever.
  std::function<void()> waitForever;
};

inline constexpr int kMaxBindingRetries = 15;
inline constexpr int kMaxInactivityMinutes = 61;

// Never returns with the default hooks. `sniffers` holds the traffic flags and the sniffers to
// stop; it outlives the watchdog and the threads it starts. `aboutToExitDueToInactivity`
// (optional) also turns on the inactivity check. `exitProcess` ends the process with the status
// it is given; it is also called (with 0) when a failure ends the watchdog after the exit began.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              SnifferRegistry& sniffers, std::shared_ptr<util::Chan<int>> quitNetWatchdog,
              std::function<void()> aboutToExitDueToInactivity, std::function<void(int)> exitProcess,
              WatchdogHooks hooks = {});

}  // namespace zurid::tcp
