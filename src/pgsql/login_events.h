#pragma once
// Rejected and abandoned logins, as the decoder sees them during session start-up, travel to the
// login-failure sampler through one process-wide queue. The decoder runs on the capture path: it
// never waits on this queue, and what does not fit is counted and dropped.
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The queue the decoders write to: made with kLoginEventsCapacity and installed process-wide.
// The caller keeps the returned reference to close the queue at shutdown.
std::shared_ptr<LoginEventQueue> NewLoginEvents();
// The installed queue, or null when none is (the decoder then reports nothing).
std::shared_ptr<LoginEventQueue> LoginEvents();
// Installs q (null uninstalls).
void SetLoginEvents(std::shared_ptr<LoginEventQueue> q);
// Uninstalls q if it is still the installed queue (a newer one stays).
void ClearLoginEvents(const LoginEventQueue* q);

// Hands an event to the installed queue without waiting. False when there is no queue, or it is
// full or closed; a full queue's drops are counted (and the first one logged).
bool SendLoginEvent(LoginEvent e);
// Events dropped because the queue was full, since the process started.
uint64_t LoginEventsDropped();

}  // namespace zurid::pgsql
