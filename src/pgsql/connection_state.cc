#include "pgsql/connection_state.h"

#include <algorithm>

#include "pgsql/cursor.h"
#include "pgsql/decoder_log.h"
#include "pgsql/decoder_stats.h"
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
      streamedRequest = {};
      return true;
    default:
      break;
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = ts;
  onResponseFinishTs = ts;
  if (!reader) {
    requestOffset = {};
    streamedRequest = {};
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
        streamedResponse = {};
        return true;
      }
      break;
    default:
      responseOffset = {};
      streamedResponse = {};
      return true;
  }
  state = ST_RESP_PROCESSING;
  onResponseFinishTs = ts;
  if (!reader) {
    responseOffset = {};
    streamedResponse = {};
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
  streamedRequest = {};
  streamedResponse = {};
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
  if (settings_->loginEvents) settings_->loginEvents->Send(loginEvent);
}

void PostgreSQLConnectionState::clearConnection() {
  // A connection that ends (closed, or dropped from the table) in the middle of its login.
  endLogin(kLoginAbandoned);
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
  StreamedMessage& streamed = msgTypeOffset == 0 ? streamedRequest : streamedResponse;
  for (;; ++msgnr) {
    if (streamed.active) {
      if (!readStreamed(reader, streamed, loghdr, msgTypeOffset, msgnr, rowMsgCount)) {
        resume = reader.TrimAndSave();
        return false;
      }
      if (state == ST_TERMINATED) {
        clearConnection();
        return true;
      }
      if (state == ST_CORRUPTED) {
        resume = {};
        return true;
      }
      continue;
    }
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
      if (startStreamed(reader, streamed, msgTypeOffset)) continue;
      resume = reader.TrimAndSave();
      if (rowMsgCount > 0)
        debugf(origin, "{}[{}] EOF after {} DataRow/CopyData. Ofs={}", loghdr, msgnr, rowMsgCount, resume);
      else
        debugf(origin, "{}[{}] EOF. Ofs={}", loghdr, msgnr, resume);
      return false;
    }
    if (f.status == FrameStatus::Corrupt && startStreamed(reader, streamed, msgTypeOffset)) continue;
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
  const std::size_t bodyLen = truncatedLength != 0 ? truncatedLength : f.body.size();
  if (!h.lengthOk(bodyLen)) {
    markCorrupted("", f.body,
                  fmt::format("invalid payload len for [{}], expected {}..{} and is {}", h.name, h.minArgLen,
                              h.maxArgLen, bodyLen));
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

// A message whose length word announces more than is worth holding: its header is read, and
// from here on its body is read through as it arrives (readStreamed).
bool PostgreSQLConnectionState::startStreamed(MsgStream& reader, StreamedMessage& s,
                                              PostgreSQLMsgType msgTypeOffset) {
  const StreamOffset start = reader.Save();
  uint8_t hdr[5];
  if (!reader.Read(hdr)) return false;
  const uint32_t len = LoadBe32(hdr + 1);
  // Statements, their values, copied data and result rows can be longer than any other
  // message: up to the server's own limit. Any other type at such a length is corrupt data.
  const bool mayBeHuge =
      std::string_view(msgTypeOffset == 0 ? "QPBdF" : "Dd").find(static_cast<char>(hdr[0])) !=
      std::string_view::npos;
  const uint32_t limit = mayBeHuge ? kMaxStreamedMessageLength : kMaxMessageLength;
  if (hdr[0] == 0 || len < 4 || len >= limit || len - 4 < kStreamedMessageFrom) {
    reader.Load(start);
    return false;
  }
  s.active = true;
  s.type = hdr[0];
  s.length = s.remaining = len - 4;
  s.prefix.clear();
  s.prefix.reserve(std::min(s.length, settings_->streamedPrefix));
  detail::bump(detail::decoderStats().streamedMessages);
  if (!reportedStreamed_) {
    reportedStreamed_ = true;
    logAt(log::INFO, origin, "a message of {} bytes is read through keeping its first {} bytes", len,
          std::min(s.length, settings_->streamedPrefix));
  }
  return true;
}

bool PostgreSQLConnectionState::readStreamed(MsgStream& reader, StreamedMessage& s, std::string_view loghdr,
                                             PostgreSQLMsgType msgTypeOffset, int msgnr, int& rowMsgCount) {
  const uint32_t keep = settings_->streamedPrefix;
  auto take = [&](std::span<const uint8_t> d) {
    if (s.prefix.size() < keep)
      s.prefix.insert(
          s.prefix.end(), d.begin(),
          d.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), keep - s.prefix.size())));
    s.remaining -= static_cast<uint32_t>(d.size());
  };
  while (s.remaining > 0) {
    auto v = reader.View();
    if (v.empty()) {
      uint8_t b;
      if (!reader.ReadByte(b)) return false;
      take({&b, 1});
      continue;
    }
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(v.size(), s.remaining));
    take(v.first(n));
    reader.Advance(n);
  }
  s.active = false;
  Frame f;
  f.status = FrameStatus::Ok;
  f.type = s.type;
  f.hasBody = true;
  f.body = s.prefix;
  truncatedLength = s.length;
  dispatch(f, static_cast<PostgreSQLMsgType>(s.type + msgTypeOffset), loghdr, msgnr, rowMsgCount);
  truncatedLength = 0;
  std::vector<uint8_t>().swap(s.prefix);
  return true;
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

void PostgreSQLConnectionState::queuePending_simple(RunningCommand cmd) {
  if (pending.size() >= kMaxPendingCommands) {
    // Answers that never came (or were not captured): the oldest is reported as it stands.
    detail::bump(detail::decoderStats().pendingCapHits);
    if (!reportedQueuedCap_) {
      reportedQueuedCap_ = true;
      logAt(log::WARN, origin, "more than {} queries wait for an answer: the oldest are reported unanswered",
            kMaxPendingCommands);
    }
    const std::size_t before = pending.size();
    if (ErrorCallback cb = std::exchange(pending.front().errorCallback, nullptr)) cb(*this, "", "", "");
    if (pending.size() == before) removeFirstPending();
  }
  pending.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::evictPrepared(uint64_t cap) {
  // Down to 15/16 of the cap at once, so that defining statement after statement at the cap
  // costs a constant time each, not a walk of the table each.
  const std::size_t keep = static_cast<std::size_t>(cap - cap / 16);
  std::vector<std::pair<uint64_t, const std::string*>> byUse;
  byUse.reserve(preparedStmts.size());
  for (auto& [name, ps] : preparedStmts) byUse.emplace_back(ps->lastUse, &name);
  const std::size_t drop = byUse.size() - keep;
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(drop - 1), byUse.end());
  std::vector<std::string> names;
  names.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) names.push_back(*byUse[i].second);
  for (const auto& n : names) preparedStmts.erase(n);
  detail::decoderStats().preparedEvictions.fetch_add(drop, std::memory_order_relaxed);
  if (!reportedEviction_) {
    reportedEviction_ = true;
    logAt(log::WARN, origin,
          "more than {} prepared statements (max-prep-stmts): the least recently used are forgotten", cap);
  }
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
  tableChanges.clear();
  skippingToSync = false;
  bindErrorForExecute.clear();
  failedBindName.clear();
  failedBindPortal = {};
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
