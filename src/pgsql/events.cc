// Finishing and sending query events.
#include <fmt/chrono.h>

#include "pgsql/connection_state.h"
#include "pgsql/decoder_log.h"
#include "pgsql/message_table.h"
#include "util/slot_ring.h"
#include "util/strings.h"

namespace zurid::pgsql {
namespace {

int64_t unixSecondsOrZero(util::Time t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}
// Takes the raw tick count without converting it, unlike the seconds above; times before the epoch
// become 0.
int64_t unixNanosOrZero(util::Time t) {
  auto n = t.time_since_epoch().count();
  return n < 0 ? 0 : n;
}

std::string dumpEvent(const QueryEvent& e) {
  return fmt::format(
      "QueryEvent{{query:{:#x}, database:\"{}\", origin:\"{}\", user:\"{}\", action:\"{}\", verb:\"{}\", "
      "tags:{}, "
      "digest:\"{}\", errors:\"{}\", affectedRows:{}, warnings:{}, connectionId:{}, flags:{:#x}, "
      "timestamp:{}, "
      "duration:{}}}",
      e.query, e.database, e.origin, e.user, ActionText(e.action), e.verb, e.tags.size(), e.digest.view(),
      e.errors, e.affectedRows, e.warnings, e.connectionId, e.flags, e.timestamp.time_since_epoch().count(),
      e.duration.count());
}

}  // namespace

std::shared_ptr<QueryEvent> PostgreSQLConnectionState::newEvent() const {
  // Events are used again: the copies below then reuse the storage of an earlier event's.
  auto e = util::ReuseRing<QueryEvent, kEventRingSlots>::ForThisThread().Take();
  e->database = session_.database();
  e->origin = origin_;
  e->user = session_.user();
  e->connectionId = session_.backendPid();
  // The clock starts where the request ended; finishAndPut later subtracts this timestamp from the
  // response's end.
  e->timestamp = onRequestFinishTs_;
  return e;
}

// Fills in duration and slow only; callers hand the event to putEvent themselves. A response
// stamped before its request gives 0, and a duration equal to slowQueryTime is not slow.
void PostgreSQLConnectionState::finishAndPut(const std::shared_ptr<QueryEvent>& evt) {
  evt->duration = onResponseFinishTs_ - evt->timestamp;
  if (evt->duration < util::Duration::zero()) evt->duration = util::Duration::zero();
  evt->slow = evt->duration > settings_->slowQueryTime;
}

void PostgreSQLConnectionState::putEvent(std::shared_ptr<QueryEvent> evt) {
  if (events_) events_->Put(std::move(evt));
}

void PostgreSQLConnectionState::sendEvent() {
  if (commands_.empty()) return;
  RunningCommand& cmd = commands_.front();
  QueryState* qs = cmd.query();
  // A command without an event must still leave the queue, or the next answer would be matched to
  // it.
  if (!qs || !qs->evt) {
    removeFirstPending();
    return;
  }
  std::shared_ptr<QueryEvent> evt = qs->evt;
  // response_PortalSuspended calls suspendPortal only after sendEvent, so the execution that first
  // suspends a portal is not flagged by that suspension.
  if (cmd.command == FMSG_Execute && statements_.portalSuspended(qs->portalName)) evt->flags |= kCursorOpFlag;
  finishAndPut(evt);
  if (!qs->prepStmtVerb.empty()) evt->verb = qs->prepStmtVerb;
  if (evt->affectedRows == 0) evt->affectedRows = qs->manualAffectedRows;
  // Level 0 adds no tag. Level 1 adds the backend pid alone, such as 42; higher levels join pid,
  // origin, connection seconds and event nanoseconds with underscores, then scrub the result.
  const uint64_t level = settings_->tagWithConnIdLevel;
  if (level == 1) {
    evt->tags.push_back(Tag{"CID", std::to_string(session_.backendPid())});
  } else if (level > 1) {
    evt->tags.push_back(Tag{"CID", util::ScrubMetricNameComponent(fmt::format(
                                       "{}_{}_{}_{}", session_.backendPid(), origin_,
                                       unixSecondsOrZero(connectionTs_), unixNanosOrZero(evt->timestamp)))});
  }
  if (log::Enabled(log::DEBUG)) debugf(origin_, "SENDING EVT: {}", dumpEvent(*evt));
  qs->evt.reset();
  putEvent(std::move(evt));
  removeFirstPending();
}

// Leaves the pending queue alone and skips the verb, row-count and CID steps of sendEvent.
void PostgreSQLConnectionState::sendQueryEventOneshot(const std::shared_ptr<QueryEvent>& evt) {
  finishAndPut(evt);
  if (log::Enabled(log::DEBUG)) debugf(origin_, "SENDING ONESHOT: {}", dumpEvent(*evt));
  putEvent(evt);
}

// Empties the queue and adds back, in order, what stays: commands without an event and events not
// strictly older than ts. With ts 100, an event at 90 leaves and one at 100 waits.
int PostgreSQLConnectionState::sendOlderEvents(util::Time ts) {
  int sent = 0;
  PendingCommands::Commands all = commands_.takeAll();
  for (RunningCommand& cmd : all) {
    QueryState* qs = cmd.query();
    if (qs && qs->evt && qs->evt->timestamp < ts) {
      // Start and end become the same moment, so finishAndPut computes a duration of 0.
      qs->evt->timestamp = onResponseFinishTs_;
      sendQueryEventOneshot(std::exchange(qs->evt, nullptr));
      ++sent;
    } else {
      commands_.add(std::move(cmd));
    }
  }
  return sent;
}

}  // namespace zurid::pgsql
