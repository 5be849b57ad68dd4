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

std::string_view StateName(DecoderState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kStateNames) ? kStateNames[i] : std::string_view("?");
}

std::string_view SeverityText(const CommandError& e) {
  // The mark an abandoned command's log line has always shown.
  return e.why == CommandEnd::Abandoned ? std::string_view("HVEOFHV") : e.severity;
}

PostgreSQLConnectionState::PostgreSQLConnectionState(EventSink* events,
                                                     std::shared_ptr<const DecoderSettings> settings)
    : events_(events),
      settings_(settings ? std::move(settings) : std::make_shared<const DecoderSettings>()),
      statements_(settings_->maxPreparedStmts, origin_) {}

void PostgreSQLConnectionState::connectionSeen(util::Time ts) {
  connectionTs_ = ts;
  state_ = DecoderState::Reset;
}

void PostgreSQLConnectionState::directionRead() {
  if (state_ == DecoderState::RequestProcessing)
    state_ = DecoderState::RequestProcessed;
  else if (state_ == DecoderState::ResponseProcessing)
    state_ = DecoderState::ResponseProcessed;
}

void PostgreSQLConnectionState::turnEnded() {
  if (state_ != DecoderState::Encrypted) state_ = origin_.empty() ? DecoderState::Init : DecoderState::Reset;
}

// ---------------------------------------------------------------------------------------------
// State machine

bool PostgreSQLConnectionState::OnRequest(util::Time ts, MsgStream* reader) {
  if (origin_.empty() && reader) origin_ = reader->GetOrigin();
  if (state_ == DecoderState::Init) {
    debugf(origin_, "OnRequest state {} {}", static_cast<int>(state_), StateName(state_));
    connectionSeen(ts);
  } else {
    debugf(origin_, "OnRequest state {} {} ofs={}", static_cast<int>(state_), StateName(state_),
           requestOffset_);
  }
  switch (state_) {
    case DecoderState::Corrupted:
    case DecoderState::Encrypted:
      requestOffset_ = {};
      streamedRequest_ = {};
      return true;
    default:
      break;
  }
  readingRequest();
  onRequestFinishTs_ = ts;
  onResponseFinishTs_ = ts;
  if (!reader) {
    requestOffset_ = {};
    streamedRequest_ = {};
    if (!commands_.empty()) debugf(origin_, "OnRequest EOF pendCnt={}", commands_.size());
    return true;
  }
  // Where an incomplete message of an earlier call begins; the start when there is none.
  reader->Load(requestOffset_);
  return processLoop(*reader, "Request", 0, requestOffset_);
}

bool PostgreSQLConnectionState::OnResponse(util::Time ts, MsgStream* reader) {
  debugf(origin_, "OnResponse state {} {} ofs={}", static_cast<int>(state_), StateName(state_),
         responseOffset_);
  switch (state_) {
    case DecoderState::RequestProcessed:
    case DecoderState::ResponseProcessing:
    case DecoderState::ResponseProcessed:
      break;
    case DecoderState::RequestProcessing:
      // The client is still sending (a pipeline): the answers to what it sent before are read
      // now, its incomplete message keeps its own resume point. Lost answers change nothing
      // while it is still sending (the caller may drop what it held: no resume point stays).
      if (!reader) {
        responseOffset_ = {};
        streamedResponse_ = {};
        return true;
      }
      break;
    default:
      responseOffset_ = {};
      streamedResponse_ = {};
      return true;
  }
  readingResponse();
  onResponseFinishTs_ = ts;
  if (!reader) {
    responseOffset_ = {};
    streamedResponse_ = {};
    if (!commands_.empty()) {
      debugf(origin_, "OnResponse EOF pendCnt={}", commands_.size());
      while (!commands_.empty()) {
        std::size_t before = commands_.size();
        if (commands_.front().query()) {
          debugf(origin_, "calling onTruncate");
          sendEvent();
          if (commands_.size() == before) removeFirstPending();
        } else {
          debugf(origin_, "discarding");
          removeFirstPending();
        }
      }
    }
    discardPendingAndSetSimpleProtocol();
    return true;
  }
  reader->Load(responseOffset_);
  return processLoop(*reader, "Response", kBackend, responseOffset_);
}

void PostgreSQLConnectionState::OnReset() {
  debugf(origin_, "OnReset state {} {}", static_cast<int>(state_), StateName(state_));
  resetConnection();
}

void PostgreSQLConnectionState::OnClear() {
  debugf(origin_, "OnClear state {} {}", static_cast<int>(state_), StateName(state_));
  clearConnection();
}

void PostgreSQLConnectionState::resetConnection() {
  requestOffset_ = responseOffset_ = {};
  streamedRequest_ = {};
  streamedResponse_ = {};
  // The turn's stamps stay: the next turn sets them from its packets before anything reads
  // them (reading the wall clock here cost each statement a clock read for nothing).
  turnEnded();
}

void PostgreSQLConnectionState::endLogin(uint8_t loginEvent) {
  if (!session_.loginEnded()) return;
  debugf(origin_, "login did not succeed: login event {}", loginEvent);
  if (settings_->loginEvents) settings_->loginEvents->Send(loginEvent);
}

void PostgreSQLConnectionState::clearConnection() {
  // A connection that ends (closed, or dropped from the table) in the middle of its login.
  endLogin(kLoginAbandoned);
  setPending_simple(std::nullopt);
  session_.clear();
  origin_.clear();
  connectionTs_ = util::Time{};
  statements_.forgetAll();
  state_ = DecoderState::Init;
  resetConnection();
}

// ---------------------------------------------------------------------------------------------
// Message loop

bool PostgreSQLConnectionState::processLoop(MsgStream& reader, std::string_view loghdr,
                                            PostgreSQLMsgType msgTypeOffset, StreamOffset& resume) {
  int msgnr = 0;
  int rowMsgCount = 0;
  StreamedMessage& streamed = msgTypeOffset == 0 ? streamedRequest_ : streamedResponse_;
  // After each message: the loop ends when the session ended or the data proved corrupt.
  auto stopped = [&] {
    if (state_ == DecoderState::Terminated) {
      clearConnection();
      return true;
    }
    if (state_ == DecoderState::Corrupted) {
      resume = {};
      return true;
    }
    return false;
  };
  for (;; ++msgnr) {
    if (streamed.active) {
      if (!readStreamed(reader, streamed, loghdr, msgTypeOffset, msgnr, rowMsgCount)) {
        resume = reader.TrimAndSave();
        return false;
      }
      if (stopped()) return true;
      continue;
    }
    // The whole messages lying in the segment at the cursor are framed from one view of it:
    // asking the stream for each message cost more than most messages' handling.
    std::span<const uint8_t> seg = reader.View();
    Frame f;
    while (FrameInPlace(seg, session_.awaitsSslAnswer(), f)) {
      const auto n = static_cast<uint32_t>(f.body.size()) + 5;
      reader.Advance(n);
      seg = seg.subspan(n);
      dispatch(f, static_cast<PostgreSQLMsgType>(f.type + msgTypeOffset), loghdr, msgnr++, rowMsgCount);
      if (stopped()) return true;
    }
    if (seg.empty() && !reader.HasBytes(1)) {
      debugf(origin_, "{} consumed packets containing {} msg", loghdr, msgnr);
      directionRead();
      resume = {};
      reader.Clear();
      return true;
    }
    const bool expectingSSLresponse = session_.awaitsSslAnswer();
    f = GetMsg(reader, expectingSSLresponse, body_);
    if (f.status == FrameStatus::NeedMore) {
      if (startStreamed(reader, streamed, msgTypeOffset)) continue;
      resume = reader.TrimAndSave();
      if (rowMsgCount > 0)
        debugf(origin_, "{}[{}] EOF after {} DataRow/CopyData. Ofs={}", loghdr, msgnr, rowMsgCount, resume);
      else
        debugf(origin_, "{}[{}] EOF. Ofs={}", loghdr, msgnr, resume);
      return false;
    }
    if (f.status == FrameStatus::Corrupt && startStreamed(reader, streamed, msgTypeOffset)) continue;
    if (f.status == FrameStatus::Corrupt) {
      debugf(origin_, "{}[{}] DecoderState::Corrupted due to err [{}]", loghdr, msgnr, kInvalidLength);
      lastError_ = std::string(kInvalidLength);
      corrupted();
      session_.loginEnded();  // as in markCorrupted
    } else if (expectingSSLresponse && !f.hasBody && f.type == 'S') {
      session_.sslAccepted();
      sessionEncrypted();
      resume = {};
      return true;
    } else if (expectingSSLresponse && !f.hasBody && f.type == 'N') {
      session_.plainSession();
    } else {
      dispatch(f, static_cast<PostgreSQLMsgType>(f.type + msgTypeOffset), loghdr, msgnr, rowMsgCount);
    }
    if (stopped()) return true;
  }
}

void PostgreSQLConnectionState::dispatch(const Frame& f, PostgreSQLMsgType key, std::string_view loghdr,
                                         int msgnr, int& rowMsgCount) {
  const HandlerType& h = LookupHandler(key);
  if (!h.known()) {
    if (isAsciiAlnum(f.type))
      logAt(log::INFO, origin_, "{}[{}] : UNHANDLED msgType={} payloadLen={}", loghdr, msgnr,
            static_cast<char>(f.type), f.body.size());
    return;
  }
  const std::size_t bodyLen = truncatedLength_ != 0 ? truncatedLength_ : f.body.size();
  if (!h.lengthOk(bodyLen)) {
    markCorrupted("", f.body,
                  fmt::format("invalid payload len for [{}], expected {}..{} and is {}", h.name, h.minArgLen,
                              h.maxArgLen, bodyLen));
    return;
  }
  // Every message passes here: what only the debug lines need is worked out only for them.
  const bool debug = log::Enabled(log::DEBUG);
  // Rows come by the thousand: one line for a run of them.
  if (isRowMsg(key)) {
    if (debug && rowMsgCount == 0) debugf(origin_, "{}[{}] handling msg [{}]", loghdr, msgnr, h.name);
    ++rowMsgCount;
  } else {
    if (debug) [[unlikely]] {
      if (rowMsgCount > 1) debugf(origin_, "{}[{}] got {} DataRow/CopyData msg", loghdr, msgnr, rowMsgCount);
      debugf(origin_, "{}[{}] handling msg [{}]", loghdr, msgnr, h.name);
    }
    rowMsgCount = 0;
  }
  std::size_t cntBefore = 0;
  PostgreSQLMsgType lastBefore = 0;
  if (debug) [[unlikely]] {
    cntBefore = commands_.size();
    lastBefore = commands_.empty() ? 0 : commands_.back().command;
  }
  // The protocol a message belongs to is most often the one the connection is in already.
  if (h.opt == ProtocolMode::Simple) {
    if (commands_.extended()) weCannotBeInExtProtocol_discard();
  } else if (h.opt == ProtocolMode::Extended) {
    if (!commands_.extended()) weMustBeInExtProtocol_discard();
  }
  if (h.handler) h.handler(*this, f.body);
  if (debug) [[unlikely]]
    logPendingChange(loghdr, msgnr, cntBefore, lastBefore);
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
    logAt(log::INFO, origin_, "a message of {} bytes is read through keeping its first {} bytes", len,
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
  truncatedLength_ = s.length;
  dispatch(f, static_cast<PostgreSQLMsgType>(s.type + msgTypeOffset), loghdr, msgnr, rowMsgCount);
  truncatedLength_ = 0;
  std::vector<uint8_t>().swap(s.prefix);
  return true;
}

void PostgreSQLConnectionState::logPendingChange(std::string_view loghdr, int msgnr, std::size_t cntBefore,
                                                 PostgreSQLMsgType lastBefore) {
  const std::size_t cnt = commands_.size();
  if (cntBefore == 0 && cnt > 0)
    debugf(origin_, "{}[{}] pending changed from nil to [{}] cnt={}", loghdr, msgnr,
           MsgName(commands_.back().command), cnt);
  else if (cntBefore > 0 && cnt == 0)
    debugf(origin_, "{}[{}] pending changed from [{}] cnt={} to nil", loghdr, msgnr, MsgName(lastBefore),
           cntBefore);
  else if (cnt > cntBefore)
    debugf(origin_, "{}[{}] added new pending [{}] cnt={}", loghdr, msgnr, MsgName(commands_.back().command),
           cnt);
  else if (cnt < cntBefore)
    debugf(origin_, "{}[{}] lost {} pendings cnt={}", loghdr, msgnr, cntBefore - cnt, cnt);
  else if (cnt == 1 && cntBefore == 1 && commands_.back().command != lastBefore)
    debugf(origin_, "{}[{}] pending changed from [{}] to [{}]", loghdr, msgnr, MsgName(lastBefore),
           MsgName(commands_.back().command));
}

bool PostgreSQLConnectionState::setCorrupted(std::span<const uint8_t> payload, std::string_view errmsg,
                                             std::source_location where) {
  return markCorrupted(functionName(where), payload, errmsg);
}

bool PostgreSQLConnectionState::lostSync(std::string_view expected, std::source_location where) {
  if (commands_.empty())
    return setCorrupted({}, fmt::format("lost sync: no pending, expected {}", expected), where);
  return setCorrupted(
      {}, fmt::format("lost sync: expected {} and got {}", expected, MsgName(commands_.front().command)),
      where);
}

// fn empty: the fault is the framing's, not a handler's.
bool PostgreSQLConnectionState::markCorrupted(std::string_view fn, std::span<const uint8_t> payload,
                                              std::string_view errmsg) {
  corrupted();
  discardPendingAndSetSimpleProtocol();
  // What follows cannot be read: whether the login succeeds stays unknown, so nothing is reported.
  session_.loginEnded();
  lastError_ = std::string(errmsg);
  if (log::Enabled(log::DEBUG)) {
    std::string pyld = fmt::format("pyld=[{}][{}]", payload.size(), util::HexPrefix(payload, 16));
    if (fn.empty())
      debugf(origin_, "ERR={} {}", errmsg, pyld);
    else
      debugf(origin_, "FN={} ERR={} {}", fn, errmsg, pyld);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pending list

void PostgreSQLConnectionState::setPending_simple(std::optional<RunningCommand> cmd) {
  endPending_simple(cmd ? CommandEnd::Superseded : CommandEnd::Abandoned);
  if (cmd) commands_.add(std::move(*cmd));
}

void PostgreSQLConnectionState::endPending_simple(CommandEnd why) {
  if (!commands_.empty() && !commands_.extended() && commands_.front().errorCallback) {
    debugf(origin_, "will call ERR CB from setPending_simple");
    ErrorCallback cb = std::exchange(commands_.front().errorCallback, nullptr);
    cb(*this, CommandError{why, {}, {}, {}});
    debugf(origin_, "called ERR CB from setPending_simple");
  }
  discardPendingAndSetSimpleProtocol();
}

QueryState& PostgreSQLConnectionState::addPendingQuery_simple(ErrorCallback err, CompletionCallback done) {
  // Queries sent before the answers to earlier ones (a pipelining client): each waits for its
  // own answer, ended by its own ReadyForQuery. Otherwise the new query takes the place of
  // whatever was pending.
  if (!commands_.extended() && firstPendingIs(FMSG_Query) && commands_.back().command == FMSG_Query)
    makeRoomInQueue_simple();
  else
    endPending_simple(CommandEnd::Superseded);
  return commands_.addQuery(FMSG_Query, err, done);
}

void PostgreSQLConnectionState::makeRoomInQueue_simple() {
  if (commands_.size() >= kMaxPendingCommands) {
    // Answers that never came (or were not captured): the oldest is reported as it stands.
    detail::bump(detail::decoderStats().pendingCapHits);
    if (!reportedQueuedCap_) {
      reportedQueuedCap_ = true;
      logAt(log::WARN, origin_, "more than {} queries wait for an answer: the oldest are reported unanswered",
            kMaxPendingCommands);
    }
    const std::size_t before = commands_.size();
    if (ErrorCallback cb = std::exchange(commands_.front().errorCallback, nullptr))
      cb(*this, CommandError{CommandEnd::Superseded, {}, {}, {}});
    if (commands_.size() == before) removeFirstPending();
  }
}

void PostgreSQLConnectionState::addPending_extended(RunningCommand&& cmd) {
  if (!commands_.empty() && !commands_.extended()) setPending_simple(std::nullopt);
  commands_.enterExtended();
  commands_.add(std::move(cmd));
}

QueryState& PostgreSQLConnectionState::addPendingQuery_extended(PostgreSQLMsgType key, ErrorCallback err,
                                                                CompletionCallback done) {
  if (!commands_.empty() && !commands_.extended()) setPending_simple(std::nullopt);
  commands_.enterExtended();
  return commands_.addQuery(key, err, done);
}

void PostgreSQLConnectionState::setPendingOverwrite_simple(std::optional<RunningCommand> cmd) {
  discardPendingAndSetSimpleProtocol();
  if (cmd) commands_.add(std::move(*cmd));
}

void PostgreSQLConnectionState::discardPendingAndSetSimpleProtocol() {
  commands_.discardAll();
  statements_.forgetChanges();
}

void PostgreSQLConnectionState::weCannotBeInExtProtocol_discard() {
  if (!commands_.extended()) return;
  if (!commands_.empty())
    debugf(origin_, "FAILED ASSUMPTION - weCannotBeInExtProtocol_discard [0]={}",
           MsgName(commands_.front().command));
  discardPendingAndSetSimpleProtocol();
}

void PostgreSQLConnectionState::weMustBeInExtProtocol_discard() {
  if (commands_.extended()) return;
  if (!commands_.empty())
    debugf(origin_, "FAILED ASSUMPTION - weMustBeInExtProtocol_discard [0]={}",
           MsgName(commands_.front().command));
  setPending_simple(std::nullopt);
  commands_.enterExtended();
}

void PendingCommands::discardAll() {
  commands_.clear();
  requests_.clear();
  skipping_ = false;
  bindError_.clear();
  forgetFailedBind();
  extended_ = false;
}

}  // namespace zurid::pgsql
