/*
 * Sorts login errors into event kinds by error code, and offers events to a queue, counting those
 * an open queue refuses.
 */
#include "pgsql/login_events.h"

#include "log/log.h"

namespace zurid::pgsql {
namespace {

constexpr std::string_view kInvalidPassword = "28P01";
constexpr std::string_view kInvalidAuthorization = "28000";
constexpr std::string_view kTooManyConnections = "53300";
constexpr std::string_view kHbaFile = "pg_hba.conf";

}  // namespace

LoginEvent ClassifyLoginError(std::string_view code, std::string_view message) {
  if (code == kInvalidPassword) return kLoginFailed;
  // This code alone does not settle the kind: a message naming pg_hba.conf gives blocked, any
  // other text failed.
  if (code == kInvalidAuthorization)
    return message.find(kHbaFile) != std::string_view::npos ? kLoginBlocked : kLoginFailed;
  if (code == kTooManyConnections) return kLoginBlocked;
  return kLoginOther;
}

bool LoginEvents::Send(LoginEvent e) {
  if (queue_.try_send(e)) return true;
  if (queue_.closed()) return false;
  // fetch_add returns the old count, so only a drop that finds zero logs, which keeps a full queue
  // from flooding the log.
  if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0)
    log::Warn("login events queue full: dropping login failures (counted)");
  return false;
}

}  // namespace zurid::pgsql
