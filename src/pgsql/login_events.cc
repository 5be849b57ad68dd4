#include "pgsql/login_events.h"

#include <atomic>
#include <mutex>

#include "log/log.h"

namespace zurid::pgsql {
namespace {

constexpr std::string_view kInvalidPassword = "28P01";
constexpr std::string_view kInvalidAuthorization = "28000";
constexpr std::string_view kTooManyConnections = "53300";
constexpr std::string_view kHbaFile = "pg_hba.conf";

// Logins fail rarely: a lock around the reference costs nothing that matters.
std::mutex gMu;
std::shared_ptr<LoginEventQueue> gQueue;
std::atomic<uint64_t> gDropped{0};

}  // namespace

LoginEvent ClassifyLoginError(std::string_view code, std::string_view message) {
  if (code == kInvalidPassword) return kLoginFailed;
  if (code == kInvalidAuthorization)
    return message.find(kHbaFile) != std::string_view::npos ? kLoginBlocked : kLoginFailed;
  if (code == kTooManyConnections) return kLoginBlocked;
  return kLoginOther;
}

std::shared_ptr<LoginEventQueue> NewLoginEvents() {
  auto q = std::make_shared<LoginEventQueue>(kLoginEventsCapacity);
  SetLoginEvents(q);
  return q;
}

std::shared_ptr<LoginEventQueue> LoginEvents() {
  std::lock_guard lk(gMu);
  return gQueue;
}

void SetLoginEvents(std::shared_ptr<LoginEventQueue> q) {
  std::lock_guard lk(gMu);
  gQueue = std::move(q);
}

void ClearLoginEvents(const LoginEventQueue* q) {
  std::lock_guard lk(gMu);
  if (gQueue.get() == q) gQueue.reset();
}

bool SendLoginEvent(LoginEvent e) {
  std::shared_ptr<LoginEventQueue> q = LoginEvents();
  if (!q) return false;
  if (q->try_send(e)) return true;
  if (q->closed()) return false;
  if (gDropped.fetch_add(1, std::memory_order_relaxed) == 0)
    log::Warn("login events queue full: dropping login failures (counted)");
  return false;
}

uint64_t LoginEventsDropped() { return gDropped.load(std::memory_order_relaxed); }

}  // namespace zurid::pgsql
