#pragma once
// The network watchdog: ends the agent (status 0, so that its supervisor restarts capture from
// scratch) when the server bindings resolve differently, stop resolving for 15 checks, or when
// no request-and-response traffic was seen for 61 checks in a row. Checks run once a minute.
// How the agent ends is the caller's: the watchdog only calls the function it is given.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tcp/sniffer_registry.h"
#include "util/deadline.h"

namespace zurid::tcp {

// What the watchdog waits on; every member left empty takes its default.
struct WatchdogHooks {
  // Waits for the next check: true for a check, false once `stop` is requested. Default: every
  // 60 seconds of the system clock.
  std::function<bool(std::stop_token stop)> waitTick;
  // The device-to-endpoints text. Default: computeCurrentBindings(devices, binding, supportIPv6).
  std::function<std::string()> currentBindings;
};

inline constexpr int kMaxBindingRetries = 15;
inline constexpr int kMaxInactivityMinutes = 61;

// Runs until `stop` is requested. When it decides that the agent must end, it calls
// `aboutToExitDueToInactivity` (optional; also turns on the inactivity check) for a lack of
// traffic, then `endAgent`, which stops capture and shuts the agent down in order (status 0),
// and waits for its own stop. `sniffers` holds the traffic flags.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              SnifferRegistry& sniffers, std::stop_token stop,
              const std::function<void()>& aboutToExitDueToInactivity, const std::function<void()>& endAgent,
              WatchdogHooks hooks = {});

}  // namespace zurid::tcp
