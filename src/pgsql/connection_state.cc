#include "pgsql/connection_state.h"

#include <algorithm>

#include "pgsql/decoder_log.h"
#include "pgsql/login_events.h"
#include "pgsql/message_table.h"
#include "util/strings.h"

namespace zurid::pgsql {
namespace {

constexpr std::string_view kStateNames[] = {
    "ST_INIT",           "ST_RESET",      "ST_REQ_PROCESSING", "ST_REQ_PROCESSED", "ST_RESP_PROCESSING",
    "ST_RESP_PROCESSED", "ST_TERMINATED", "ST_CORRUPTED",      "ST_ENCRYPTED",
};

bool isAsciiAlnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isRowMsg(PostgreSQLMsgType key) {
  return key == BMSG_DataRow || key == BMSG_CopyData || key == FMSG_CopyData;
}

// The bare name of the function a source location lies in: "request_Bind" of
// "void zurid::pgsql::request_Bind(...)" (also from within a lambda of that function).
std::string_view functionName(const std::source_location& where) {
  std::string_view f = where.function_name();
  f = f.substr(0, f.find('('));
  if (auto at = f.find_last_of(": "); at != std::string_view::npos) f.remove_prefix(at + 1);
  return f;
}

}  // namespace

std::string_view StateName(PostgreSQLTransactionState s) {
  return s < std::size(kStateNames) ? kStateNames[s] : std::string_view("?");
}

PostgreSQLConnectionState::PostgreSQLConnectionState(EventQueue* events,
                                                     std::shared_ptr<const DecoderSettings> settings,
                                                     util::NowFn now)
    : Events(events), settings_(std::move(settings)), now_(std::move(now)) {
  if (!settings_) settings_ = std::make_shared<const DecoderSettings>();
}

// ---------------------------------------------------------------------------------------------
// State machine

bool PostgreSQLConnectionState::OnRequest(util::Time ts, MsgStream* reader) {
  if (origin.empty() && reader) origin = reader->GetOrigin();
  if (state == ST_INIT) {
    connectionTs = ts;
    debugf(origin, "OnRequest state {} {}", static_cast<int>(state), StateName(state));
    state = ST_RESET;
  } else {
    debugf(origin, "OnRequest state {} {} ofs={}", static_cast<int>(state), StateName(state), requestOffset);
  }
  switch (state) {
    case ST_RESET:
      ++onRequestCount;
      onRequestStartTs = ts;
      break;
    case ST_CORRUPTED:
    case ST_ENCRYPTED:
      requestOffset = {};
      return true;
    default:
      break;
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = ts;
  onResponseFinishTs = ts;
  if (!reader) {
    requestOffset = {};
    if (!pending.empty()) debugf(origin, "OnRequest EOF pendCnt={}", pending.size());
    return true;
  }
  // Where an incomplete message of an earlier call begins; the start when there is none.
  reader->Load(requestOffset);
  return processLoop(*reader, "Request", 0, requestOffset);
}

bool PostgreSQLConnectionState::OnResponse(util::Time ts, MsgStream* reader) {
  debugf(origin, "OnResponse state {} {} ofs={}", static_cast<int>(state), StateName(state), responseOffset);
  switch (state) {
    case ST_REQ_PROCESSED:
      ++onResponseCount;
      onResponseStartTs = ts;
      break;
    case ST_RESP_PROCESSING:
    case ST_RESP_PROCESSED:
      break;
    case ST_REQ_PROCESSING:
      // The client is still sending (a pipeline): the answers to what it sent before are read
      // now, its incomplete message keeps its own resume point. Lost answers change nothing
      // while it is still sending (the caller may drop what it held: no resume point stays).
      if (!reader) {
        responseOffset = {};
        return true;
      }
      break;
    default:
      responseOffset = {};
      return true;
  }
  state = ST_RESP_PROCESSING;
  onResponseFinishTs = ts;
  if (!reader) {
    responseOffset = {};
    if (!pending.empty()) {
      debugf(origin, "OnResponse EOF pendCnt={}", pending.size());
      while (!pending.empty()) {
        std::size_t before = pending.size();
        if (pending.front().query()) {
          debugf(origin, "calling onTruncate");
          sendEvent();
          if (pending.size() == before) removeFirstPending();
        } else {
          debugf(origin, "discarding");
          removeFirstPending();
        }
      }
    }
    discardPendingAndSetSimpleProtocol();
    return true;
  }
  reader->Load(responseOffset);
  return processLoop(*reader, "Response", kBackend, responseOffset);
}

void PostgreSQLConnectionState::OnReset() {
  debugf(origin, "OnReset state {} {}", static_cast<int>(state), StateName(state));
  resetConnection();
}

void PostgreSQLConnectionState::OnClear() {
  debugf(origin, "OnClear state {} {}", static_cast<int>(state), StateName(state));
  clearConnection();
}

void PostgreSQLConnectionState::resetConnection() {
  requestOffset = responseOffset = {};
  onRequestCount = onResponseCount = 0;
  ++resetCount;
  resetTs = now_();
  onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = resetTs;
  if (state != ST_ENCRYPTED) state = origin.empty() ? ST_INIT : ST_RESET;
}

void PostgreSQLConnectionState::endLogin(uint8_t loginEvent) {
  if (!loginInProgress) return;
  loginInProgress = false;
  debugf(origin, "login did not succeed: login event {}", loginEvent);
  SendLoginEvent(loginEvent);
}

void PostgreSQLConnectionState::clearConnection() {
  // A connection that ends (closed, or dropped from the table) in the middle of its login.
  endLogin(kLoginOther);
  setPending_simple(std::nullopt);
  user = "unknown_user";
  database = "unknown_database";
  origin.clear();
  connectionId = 0;
  connectionTs = util::Time{};
  preparedStmts.clear();
  ssl = SSL_UNKNOWN;
  state = ST_INIT;
  resetConnection();
}

// ---------------------------------------------------------------------------------------------
// Message loop

bool PostgreSQLConnectionState::processLoop(MsgStream& reader, std::string_view loghdr,
                                            PostgreSQLMsgType msgTypeOffset, StreamOffset& resume) {
  int msgnr = 0;
  int rowMsgCount = 0;
  for (;; ++msgnr) {
    if (reader.View().empty() && !reader.HasBytes(1)) {
      debugf(origin, "{} consumed packets containing {} msg", loghdr, msgnr);
      state = static_cast<PostgreSQLTransactionState>(state + 1);
      resume = {};
      reader.Clear();
      return true;
    }
    const bool expectingSSLresponse = ssl == SSL_UNKNOWN || ssl == SSL_REQUESTED;
    Frame f = GetMsg(reader, expectingSSLresponse, body_);
    if (f.status == FrameStatus::NeedMore) {
      resume = reader.TrimAndSave();
      if (rowMsgCount > 0)
        debugf(origin, "{}[{}] EOF after {} DataRow/CopyData. Ofs={}", loghdr, msgnr, rowMsgCount, resume);
      else
        debugf(origin, "{}[{}] EOF. Ofs={}", loghdr, msgnr, resume);
      return false;
    }
    if (f.status == FrameStatus::Corrupt) {
      debugf(origin, "{}[{}] ST_CORRUPTED due to err [{}]", loghdr, msgnr, kInvalidLength);
      lastError_ = std::string(kInvalidLength);
      state = ST_CORRUPTED;
      loginInProgress = false;  // as in markCorrupted
    } else if (expectingSSLresponse && !f.hasBody && f.type == 'S') {
      ssl = SSL_ACCEPTED;
      state = ST_ENCRYPTED;
      resume = {};
      return true;
    } else if (expectingSSLresponse && !f.hasBody && f.type == 'N') {
      ssl = SSL_REFUSED;
    } else {
      dispatch(f, static_cast<PostgreSQLMsgType>(f.type + msgTypeOffset), loghdr, msgnr, rowMsgCount);
    }
    if (state == ST_TERMINATED) {
      clearConnection();
      return true;
    }
    if (state == ST_CORRUPTED) {
      resume = {};
      return true;
    }
  }
}

void PostgreSQLConnectionState::dispatch(const Frame& f, PostgreSQLMsgType key, std::string_view loghdr,
                                         int msgnr, int& rowMsgCount) {
  const HandlerType& h = LookupHandler(key);
  if (!h.known()) {
    if (isAsciiAlnum(f.type))
      logAt(log::INFO, origin, "{}[{}] : UNHANDLED msgType={} payloadLen={}", loghdr, msgnr,
            static_cast<char>(f.type), f.body.size());
    return;
  }
  if (!h.lengthOk(f.body.size())) {
    markCorrupted("", f.body,
                  fmt::format("invalid payload len for [{}], expected {}..{} and is {}", h.name, h.minArgLen,
                              h.maxArgLen, f.body.size()));
    return;
  }
  // Rows come by the thousand: one line for a run of them.
  if (isRowMsg(key)) {
    if (rowMsgCount == 0) debugf(origin, "{}[{}] handling msg [{}]", loghdr, msgnr, h.name);
    ++rowMsgCount;
  } else {
    if (rowMsgCount > 1) debugf(origin, "{}[{}] got {} DataRow/CopyData msg", loghdr, msgnr, rowMsgCount);
    rowMsgCount = 0;
    debugf(origin, "{}[{}] handling msg [{}]", loghdr, msgnr, h.name);
  }
  const std::size_t cntBefore = pending.size();
  const PostgreSQLMsgType lastBefore = pending.empty() ? 0 : pending.back().command;
  if (h.opt == ProtocolMode::Simple)
    weCannotBeInExtProtocol_discard();
  else if (h.opt == ProtocolMode::Extended)
    weMustBeInExtProtocol_discard();
  if (h.handler) h.handler(*this, f.body);
  if (log::Enabled(log::DEBUG)) logPendingChange(loghdr, msgnr, cntBefore, lastBefore);
}

void PostgreSQLConnectionState::logPendingChange(std::string_view loghdr, int msgnr, std::size_t cntBefore,
                                                 PostgreSQLMsgType lastBefore) {
  const std::size_t cnt = pending.size();
  if (cntBefore == 0 && cnt > 0)
    debugf(origin, "{}[{}] pending changed from nil to [{}] cnt={}", loghdr, msgnr,
           MsgName(pending.back().command), cnt);
  else if (cntBefore > 0 && cnt == 0)
    debugf(origin, "{}[{}] pending changed from [{}] cnt={} to nil", loghdr, msgnr, MsgName(lastBefore),
           cntBefore);
  else if (cnt > cntBefore)
    debugf(origin, "{}[{}] added new pending [{}] cnt={}", loghdr, msgnr, MsgName(pending.back().command),
           cnt);
  else if (cnt < cntBefore)
    debugf(origin, "{}[{}] lost {} pendings cnt={}", loghdr, msgnr, cntBefore - cnt, cnt);
  else if (cnt == 1 && cntBefore == 1 && pending.back().command != lastBefore)
    debugf(origin, "{}[{}] pending changed from [{}] to [{}]", loghdr, msgnr, MsgName(lastBefore),
           MsgName(pending.back().command));
}

bool PostgreSQLConnectionState::setCorrupted(std::span<const uint8_t> payload, std::string_view errmsg,
                                             std::source_location where) {
  return markCorrupted(functionName(where), payload, errmsg);
}

bool PostgreSQLConnectionState::lostSync(std::string_view expected, std::source_location where) {
  if (pending.empty())
    return setCorrupted({}, fmt::format("lost sync: no pending, expected {}", expected), where);
  return setCorrupted(
      {}, fmt::format("lost sync: expected {} and got {}", expected, MsgName(pending.front().command)),
      where);
}

// fn empty: the fault is the framing's, not a handler's.
bool PostgreSQLConnectionState::markCorrupted(std::string_view fn, std::span<const uint8_t> payload,
                                              std::string_view errmsg) {
  state = ST_CORRUPTED;
  discardPendingAndSetSimpleProtocol();
  // What follows cannot be read: whether the login succeeds stays unknown, so nothing is reported.
  loginInProgress = false;
  lastError_ = std::string(errmsg);
  if (log::Enabled(log::DEBUG)) {
    std::string pyld = fmt::format("pyld=[{}][{}]", payload.size(), util::HexPrefix(payload, 16));
    if (fn.empty())
      debugf(origin, "ERR={} {}", errmsg, pyld);
    else
      debugf(origin, "FN={} ERR={} {}", fn, errmsg, pyld);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pending list

void PostgreSQLConnectionState::setPending_simple(std::optional<RunningCommand> cmd) {
  if (!pending.empty() && !onExtendedProtocol && pending.front().errorCallback) {
    debugf(origin, "will call ERR CB from setPending_simple");
    ErrorCallback cb = std::exchange(pending.front().errorCallback, nullptr);
    if (cmd)
      cb(*this, "", "", "");
    else
      cb(*this, "", kSeverityEOF, "");
    debugf(origin, "called ERR CB from setPending_simple");
  }
  discardPendingAndSetSimpleProtocol();
  if (cmd) pending.push_back(std::move(*cmd));
}

void PostgreSQLConnectionState::addPending_extended(RunningCommand cmd) {
  if (!pending.empty() && !onExtendedProtocol) setPending_simple(std::nullopt);
  onExtendedProtocol = true;
  pending.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::setPendingOverwrite_simple(std::optional<RunningCommand> cmd) {
  discardPendingAndSetSimpleProtocol();
  if (cmd) pending.push_back(std::move(*cmd));
}

void PostgreSQLConnectionState::removeFirstPending() {
  if (!pending.empty()) pending.pop_front();
  if (pending.empty() && inFlight.empty()) onExtendedProtocol = false;
}

void PostgreSQLConnectionState::discardPendingAndSetSimpleProtocol() {
  pending.clear();
  inFlight.clear();
  skippingToSync = false;
  bindErrorForExecute.clear();
  onExtendedProtocol = false;
}

void PostgreSQLConnectionState::weCannotBeInExtProtocol_discard() {
  if (!onExtendedProtocol) return;
  if (!pending.empty())
    debugf(origin, "FAILED ASSUMPTION - weCannotBeInExtProtocol_discard [0]={}",
           MsgName(pending.front().command));
  discardPendingAndSetSimpleProtocol();
}

void PostgreSQLConnectionState::weMustBeInExtProtocol_discard() {
  if (onExtendedProtocol) return;
  if (!pending.empty())
    debugf(origin, "FAILED ASSUMPTION - weMustBeInExtProtocol_discard [0]={}",
           MsgName(pending.front().command));
  setPending_simple(std::nullopt);
  onExtendedProtocol = true;
}

}  // namespace zurid::pgsql
