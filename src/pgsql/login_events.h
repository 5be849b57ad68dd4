#pragma once
// Rejected and abandoned logins, as the decoder sees them during session start-up, travel to the
// login-failure sampler through one queue. The decoder runs on the capture path: it never waits
// on this queue, and what does not fit is counted and dropped.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/chan.h"

namespace zurid::pgsql {

// What a login that did not succeed is counted as. Any other code counts as other.
using LoginEvent = uint8_t;
inline constexpr LoginEvent kLoginBlocked = 0;  // the server refused the client itself
inline constexpr LoginEvent kLoginFailed = 1;   // wrong credentials or an unknown role
inline constexpr LoginEvent kLoginOther = 2;    // any other start-up error the server gave
// The connection ended in the middle of its login without the server refusing anything: a
// client that hangs up at the password request (as psql does before it prompts for one, and
// then connects again) has not failed to log in.
inline constexpr LoginEvent kLoginAbandoned = 3;

using LoginEventQueue = util::Chan<LoginEvent>;
inline constexpr std::size_t kLoginEventsCapacity = 64;

// Classifies the ErrorResponse that ended a start-up:
//   28P01 (invalid password) and 28000 (invalid authorization, e.g. an unknown role)  -> failed;
//   28000 whose message names pg_hba.conf (no matching entry, or a reject rule)      -> blocked;
//   53300 (too many connections)                                                     -> blocked;
//   anything else (3D000 unknown database, 57P03 server starting up, ...)             -> other.
// The pg_hba.conf test reads the message text: the server gives those rejections the same code
// as an unknown role, and the file name stays untranslated in every message catalogue.
LoginEvent ClassifyLoginError(std::string_view code, std::string_view message);

// The queue the decoders write to (kLoginEventsCapacity), with the count of what did not fit.
// The agent owns one and hands it to every decoder through DecoderSettings; the login-failure
// sampler reads Queue() and the agent closes it at shutdown.
class LoginEvents {
 public:
  LoginEvents() = default;
  LoginEvents(const LoginEvents&) = delete;
  LoginEvents& operator=(const LoginEvents&) = delete;

  // Hands an event to the queue without waiting. False when it is full or closed; a full
  // queue's drops are counted (and the first one logged).
  bool Send(LoginEvent e);
  // Events dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  LoginEventQueue& Queue() { return queue_; }

 private:
  LoginEventQueue queue_{kLoginEventsCapacity};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zurid::pgsql
