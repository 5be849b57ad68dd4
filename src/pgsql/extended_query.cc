// The extended query protocol: Parse, Bind, Execute and Close, the per-connection statement and
// portal tables, and the lazy rebuild of executed texts from their bound values.
#include <algorithm>
#include <mutex>

#include "pgsql/cursor.h"
#include "pgsql/decoder_log.h"
#include "pgsql/decoder_stats.h"
#include "pgsql/handlers.h"
#include "pgsql/message_table.h"
#include "util/slot_ring.h"
#include "util/strings.h"

namespace zurid::pgsql {
namespace {

// Serialises every rebuild: statements are shared by portals whose events may be read on
// several consumer threads at once.
std::mutex prepStmtMux;

constexpr std::string_view kUnknownStatement = "unknown prepared statement";
constexpr uint16_t kMaxRebuildValues = 32;

// Statement and portal names are compared trimmed and without regard to case.
std::string normName(std::string_view s) { return util::AsciiLower(util::TrimAsciiSpace(s)); }

// Cuts a statement text at its "$n" placeholders. Empty result: the text cannot be rebuilt.
std::vector<PrepStmtSubst> splitText(std::string_view text, uint32_t cntValues) {
  std::vector<PrepStmtSubst> pieces;
  std::string current;
  bool inPlaceholder = false;
  int digits = 0;
  uint32_t n = 0;
  for (char c : text) {
    if (inPlaceholder) {
      if (c >= '0' && c <= '9') {
        if (digits == 0 && c == '0') return {};
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > cntValues) return {};
        ++digits;
        continue;
      }
      if (digits == 0 || c == '$') return {};  // "$" before a non-digit, or "$" right after a placeholder
      pieces.back().param = static_cast<uint16_t>(n);
      inPlaceholder = false;
      current.push_back(c);
      continue;
    }
    if (c == '$') {
      pieces.push_back(PrepStmtSubst{std::move(current), 0});
      current.clear();
      inPlaceholder = true;
      digits = 0;
      n = 0;
      continue;
    }
    current.push_back(c);
  }
  if (inPlaceholder) {
    if (digits == 0) return {};
    pieces.back().param = static_cast<uint16_t>(n);
  } else {
    pieces.push_back(PrepStmtSubst{std::move(current), 0});
  }
  return pieces;
}

}  // namespace

uint64_t UNKNOWN_PREPSTMT_QUERYID() {
  static const uint64_t id = QueryIdOf(kUnknownStatement);
  return id;
}

PrepStmtRebuilder::PrepStmtRebuilder(std::shared_ptr<PrepStmtInfo> stmt, std::span<const uint8_t> values,
                                     uint16_t cntParamValues)
    : prepStmt_(std::move(stmt)), cntParamValues_(cntParamValues) {
  if (values.size() <= inline_.size()) {
    std::copy(values.begin(), values.end(), inline_.begin());
    size_ = static_cast<uint32_t>(values.size());
  } else {
    heap_.assign(values.begin(), values.end());
  }
}

const std::string& PrepStmtRebuilder::String() {
  if (built_.load(std::memory_order_acquire)) return text_;
  std::lock_guard lk(prepStmtMux);
  if (!built_.load(std::memory_order_relaxed)) {
    text_ = build();
    prepStmt_.reset();
    heap_.clear();
    heap_.shrink_to_fit();
    size_ = 0;
    built_.store(true, std::memory_order_release);
  }
  return text_;
}

void PrepStmtRebuilder::Rebind(std::shared_ptr<PrepStmtInfo> stmt) {
  std::lock_guard lk(prepStmtMux);
  if (!built_.load(std::memory_order_relaxed)) prepStmt_ = std::move(stmt);
}

// Runs under prepStmtMux.
std::string PrepStmtRebuilder::build() {
  PrepStmtInfo& ps = *prepStmt_;
  if (ps.SplitText && ps.SplitText->empty()) return {};
  Cursor c{values()};
  if (!c.skip(2)) return {};
  // | (int32 len, bytes)... | int16 nrfmt | int16 rfmt... |
  int64_t need = minLength_ - 2 + 4 * static_cast<int64_t>(cntParamValues_);
  // Views of the values in the Bind body; an empty view (NULL or an empty value) puts nothing
  // into the text, any other value goes in between single quotes.
  std::array<std::span<const uint8_t>, kMaxRebuildValues> values{};
  for (uint16_t i = 0; i < cntParamValues_; ++i) {
    if (static_cast<int64_t>(c.remaining()) < need) return {};
    auto word = c.readBe32();
    if (!word) return {};
    const auto len = static_cast<int32_t>(*word);
    need -= 4;
    if (len == 0 || len == -1) continue;
    if (len < 0 || static_cast<int64_t>(c.remaining()) < need + len) return {};
    auto bytes = c.readBytes(static_cast<std::size_t>(len));
    if (!bytes) return {};
    values[i] = *bytes;
  }
  auto nrfmt = c.readBe16();
  if (!nrfmt || static_cast<int64_t>(c.remaining()) != need - 2 + 2 * static_cast<int64_t>(*nrfmt)) return {};

  if (!ps.SplitText) {
    ps.SplitText = splitText(ps.Text, cntParamValues_);
    if (ps.SplitText->empty()) return {};
    ps.NumParams.store(cntParamValues_);
  }
  auto valueOf = [&](const PrepStmtSubst& piece) {
    return piece.param != 0 && piece.param <= cntParamValues_ ? values[piece.param - 1]
                                                              : std::span<const uint8_t>{};
  };
  std::size_t size = 0;
  for (const PrepStmtSubst& piece : *ps.SplitText) {
    if (piece.param > cntParamValues_ + 1) return {};
    auto v = valueOf(piece);
    size += piece.text.size() + (v.empty() ? 0 : v.size() + 2);
  }
  std::string out;
  out.reserve(size);
  for (const PrepStmtSubst& piece : *ps.SplitText) {
    out += piece.text;
    if (auto v = valueOf(piece); !v.empty()) {
      out.push_back('\'');
      out.append(AsText(v));
      out.push_back('\'');
    }
  }
  return out;
}

// | 'P' | int32 len | stmt\0 | query\0 | int16 ntypes | int32 oid... |
void request_Parse(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto name = c.readCString();
  if (!name || body.size() <= name->size() + 3) {
    st.setCorrupted(body, "EOM");
    return;
  }
  std::optional<std::string_view> text;
  if (st.bodyIsPrefix()) {
    // Only the first bytes of a very long statement are here: its text as far as it goes.
    text = c.readCString();
    if (!text) text = c.readRest();
  } else {
    text = c.readCString();
    if (!text || name->size() + text->size() + 2 + 2 > body.size()) {
      st.setCorrupted(body, "EOM");
      return;
    }
    auto ntypes = c.readBe16();
    if (!ntypes || body.size() != name->size() + 1 + text->size() + 1 + 2 + 4 * std::size_t{*ntypes}) {
      st.setCorrupted(body, "EOM");
      return;
    }
  }
  if (st.commands().skippingToSync()) return;  // the server skips it: it defines nothing
  if (st.session().serverVersionAtLeast(7400)) debugf(st.origin(), "upgrading server_version to 7.4.0");
  std::string stmtName = normName(*name);
  std::string kept = st.settings().captureQueryFulltext ? std::string(*text) : std::string();
  StatementDigest d = DigestStatement(*text, st.settings().digestSettings());
  debugf(st.origin(), "prepStmtName=[{}] queryDigest=[{}]", stmtName, d.digest);
  const uint64_t id = QueryIdOf(d.digest);

  auto ps = std::make_shared<PrepStmtInfo>();
  ps->QueryId = id;
  ps->Name = stmtName;
  ps->Verb = d.verb;
  ps->Digest = d.digest;
  ps->Text = kept;
  ps->Tags = d.tags;

  QueryState qs;
  qs.evt = st.newEvent();
  qs.evt->query = id;
  qs.evt->action = QueryAction::Prepare;
  qs.evt->verb = d.verb;
  qs.evt->tags = std::move(d.tags);
  qs.evt->SetText(std::move(kept));
  qs.evt->digest = std::move(d.digest);
  qs.prepStmtName = stmtName;
  qs.prepStmtVerb = std::move(d.verb);

  qs.stmt = ps;
  qs.replaced = st.statements().define(stmtName, std::move(ps));
  debugf(st.origin(), "Parse added prep stmt [{}] to map", stmtName);
  if (!st.expectAnswer(FMSG_Parse)) return;
  st.addPending_extended(RunningCommand::ForQuery(FMSG_Parse, request_Parse_ErrorCallback,
                                                  request_Parse_SuccessCallback, std::move(qs)));
}

bool request_Parse_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e) {
  return request_Query_ErrorCallback(st, e);
}

void request_Parse_SuccessCallback(PostgreSQLConnectionState& st, std::string_view) {
  st.setCorrupted({}, "lost sync");
}

void response_ParseComplete(PostgreSQLConnectionState& st, Body) {
  if (st.firstPendingIs(FMSG_Parse)) {
    st.answered(FMSG_Parse);
    st.sendEvent();
    return;
  }
  st.lostSync("FMSG_Parse");
}

// | 'B' | int32 len | portal\0 | stmt\0 | int16 nfmt | int16 fmt... | int16 nval | (int32 len, bytes)... |
//   int16 nrfmt | int16 rfmt... |
void request_Bind(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto portal = c.readCString();
  if (!portal || body.size() < portal->size() + 8) {
    st.setCorrupted(body, "EOM");
    return;
  }
  auto stmt = c.readCString();
  if (!stmt || c.remaining() < 6) {
    // After the statement name: format count, value count and result-format count at least.
    st.setCorrupted(body, "EOM");
    return;
  }
  if (st.commands().skippingToSync()) return;  // the server skips it: no portal
  if (!st.expectAnswer(FMSG_Bind)) return;
  std::string portalName = normName(*portal);
  std::string stmtName = normName(*stmt);
  const auto* known = st.statements().useStatement(stmtName);
  if (!known) {
    // A statement we never saw (prepared before the capture began, or not at all): its
    // executions are reported as of an unknown statement, not as the portal's last one.
    st.statements().bindSent(portalName, nullptr, nullptr);
    return;
  }
  std::shared_ptr<PrepStmtInfo> ps = *known;

  std::shared_ptr<TextProducer> producer;
  [&] {
    if (st.bodyIsPrefix()) return;  // the values are not all here: no text
    uint32_t numParams = ps->NumParams.load();
    if (numParams == kNumParamsNeverRebuild) return;
    auto fmtCount = c.readBe16();
    if (!fmtCount) {
      st.setCorrupted(body, "EOM");
      return;
    }
    const uint16_t nfmt = *fmtCount;
    if (nfmt > kMaxRebuildValues) {
      ps->NumParams.store(kNumParamsNeverRebuild);
      return;
    }
    if (nfmt >= 2 && nfmt != numParams && numParams != kNumParamsUnknown) return;
    if (c.remaining() < 2u * nfmt + 4) {
      st.setCorrupted(body, "EOM");
      return;
    }
    for (uint16_t i = 0; i < nfmt; ++i) {
      if (c.readBe16() != 0) {  // a binary value cannot be put back into the text
        ps->NumParams.store(kNumParamsNeverRebuild);
        return;
      }
    }
    const std::size_t valuesAt = c.position();
    auto valueCount = c.readBe16();
    if (!valueCount) {
      st.setCorrupted(body, "EOM");
      return;
    }
    const uint16_t nval = *valueCount;
    if (nval > kMaxRebuildValues) {
      ps->NumParams.store(kNumParamsNeverRebuild);
      return;
    }
    if (nval != numParams && numParams != kNumParamsUnknown) return;
    producer = util::MakeSharedInRing<PrepStmtRebuilder, kEventRingSlots>(ps, body.subspan(valuesAt), nval);
    debugf(st.origin(), "Bind portalName=[{}] prepStmtName=[{}] cntParamFmtCodes={} cntParamValues={}",
           portalName, stmtName, nfmt, nval);
  }();
  if (st.isCorrupted()) return;
  st.statements().bindSent(portalName, std::move(ps), std::move(producer));
}

// | 'E' | int32 len | portal\0 | int32 maxrows |
void request_Execute(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto name = c.readCString();
  if (!name || body.size() <= name->size() + 1) {
    st.setCorrupted(body, "EOM");
    return;
  }
  PendingCommands& cmds = st.commands();
  // Behind a failed Bind the server fails this execution with that Bind (or skips it); else it
  // will answer it.
  const bool behindFailedBind = cmds.skippingToSync();
  if (behindFailedBind && !cmds.executeFailsWithBind()) return;  // skipped by the server
  if (!behindFailedBind && !st.expectAnswer(FMSG_Execute)) return;
  std::string portalName = normName(*name);
  // Looked up before the command is added: adding may end a simple-protocol command first.
  const PrepStmtPortal* portal = behindFailedBind ? cmds.failedBindPortal(portalName) : nullptr;
  if (!portal) portal = st.statements().portal(portalName);
  std::shared_ptr<PrepStmtInfo> stmt = portal ? portal->prepStmt : nullptr;
  std::shared_ptr<TextProducer> text = stmt ? portal->text : nullptr;
  // The command is made where it waits: a statement's state is not moved on its way there.
  QueryState& qs = behindFailedBind ? cmds.addQuery(FMSG_Execute, request_Execute_ErrorCallback,
                                                    request_Execute_SuccessCallback)
                                    : st.addPendingQuery_extended(FMSG_Execute, request_Execute_ErrorCallback,
                                                                  request_Execute_SuccessCallback);
  qs.evt = st.newEvent();
  QueryEvent& evt = *qs.evt;
  evt.action = QueryAction::Execute;
  if (stmt) {
    const PrepStmtInfo& ps = *stmt;
    evt.query = ps.QueryId;
    evt.verb = ps.Verb;
    evt.tags = ps.Tags;
    evt.SetUncookedText(std::move(text));
    evt.digest = ps.Digest;
    qs.prepStmtName = ps.Name;
    qs.prepStmtVerb = ps.Verb;
    debugf(st.origin(), "Set pending FMSG_Execute for portal [{}] with prepStmt [{}]", portalName, ps.Name);
    qs.stmt = std::move(stmt);
  } else {
    evt.query = UNKNOWN_PREPSTMT_QUERYID();
    evt.verb = "unknown";
    evt.digest = std::string(kUnknownStatement);
    qs.prepStmtName = "_UNKNOWN_";
    debugf(st.origin(),
           "Cannot find portal [{}], ignoring. Setting pending FMSG_Execute for UNKNOWN portal/prepStmt",
           portalName);
  }
  qs.portalName = std::move(portalName);
  if (behindFailedBind) {
    // The execution the client asked for behind a failed Bind: it failed with that Bind. The
    // skip emptied the block, so this command is the only one pending.
    evt.errors = cmds.takeBindError();
    cmds.forgetFailedBind();
    st.sendEvent();
  }
}

void request_Execute_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status) {
  debugf(st.origin(), "request_Execute_SuccessCallback");
  request_Query_SuccessCallback(st, status);
  if (st.isCorrupted()) return;
  st.answered(FMSG_Execute);
  st.sendEvent();
}

bool request_Execute_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e) {
  debugf(st.origin(), "request_Execute_ErrorCallback");
  if (!request_Query_ErrorCallback(st, e)) return false;
  if (e.severity == "WARNING") return true;
  st.sendEvent();  // an error ends the execution: its event leaves now
  return false;
}

void response_PortalSuspended(PostgreSQLConnectionState& st, Body) {
  if (!st.firstPendingIs(FMSG_Execute) || !st.commands().front().query()) {
    st.lostSync("FMSG_Execute");
    return;
  }
  std::string portalName = st.commands().front().query()->portalName;
  st.answered(FMSG_Execute);
  st.sendEvent();
  if (!st.statements().suspendPortal(portalName))
    logAt(log::INFO, st.origin(), "PortalSuspended: cannot find portal [{}]", portalName);
}

// | 'C' | int32 len | 'S'/'P' | name\0 |
void request_Close(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  const uint8_t type = c.readByte().value_or(0);
  if (type != 'S' && type != 'P') {
    st.setCorrupted(body, "closeType");
    return;
  }
  auto name = c.readCString();
  if (!name || body.size() != name->size() + 2) {
    st.setCorrupted(body, "EOM");
    return;
  }
  if (st.commands().skippingToSync() || !st.expectAnswer(FMSG_Close)) return;
  if (type == 'P')
    st.statements().closePortalSent(normName(*name));
  else
    st.statements().closeStatementSent(normName(*name));
}

// | 'D' | int32 len | 'S'/'P' | name\0 |
void request_Describe(PostgreSQLConnectionState& st, Body) {
  if (!st.commands().skippingToSync()) st.expectAnswer(FMSG_Describe);
}

// | 'S' | int32 len=4 |: ends a block; the server stops skipping here.
void request_Sync(PostgreSQLConnectionState& st, Body) {
  st.commands().syncSent();
  st.expectAnswer(FMSG_Sync);
}

// | 'd' | int32 len | data |, | 'c' | int32 len=4 |, | 'f' | int32 len | message\0 |: the client's
// side of a COPY ... FROM STDIN.
void request_CopyData(PostgreSQLConnectionState& st, Body) {
  if (st.commands().extended()) st.copyFromClient();
}
void request_CopyDone(PostgreSQLConnectionState& st, Body) {
  if (st.commands().extended()) st.copyFromClient();
}
void request_CopyFail(PostgreSQLConnectionState& st, Body) {
  if (st.commands().extended()) st.copyFromClient();
}

void PostgreSQLConnectionState::copyFromClient() {
  // A client sends its Sync right behind the Execute, before it knows that the statement is a
  // COPY ... FROM STDIN; the server reads that Sync during the copy and ignores it, and the
  // client sends another one when the copy ends. The ignored ones get no answer.
  commands_.withdrawTrailingSyncs(FMSG_Sync);
}

void response_BindComplete(PostgreSQLConnectionState& st, Body) { st.answered(FMSG_Bind); }
void response_CloseComplete(PostgreSQLConnectionState& st, Body) { st.answered(FMSG_Close); }
void response_NoData(PostgreSQLConnectionState& st, Body) { st.answered(FMSG_Describe); }

// ---------------------------------------------------------------------------------------------
// Blocks of the extended protocol: the server answers every request in order; an error makes
// it skip the rest of the block up to the Sync, whose ReadyForQuery ends the block.

bool PostgreSQLConnectionState::giveUpInFlight() {
  detail::bump(detail::decoderStats().pendingCapHits);
  if (!reportedPendingCap_) {
    reportedPendingCap_ = true;
    logAt(log::WARN, origin_, "more than {} requests in flight: connection given up until its next exchange",
          commands_.requests().size());
  }
  return setCorrupted({}, "too many requests in flight");
}

void PostgreSQLConnectionState::requestAnswered() {
  const PostgreSQLMsgType r = commands_.popRequest();
  if (r == FMSG_Bind || r == FMSG_Close) statements_.changeAnswered();
}

void PostgreSQLConnectionState::requestRefused() {
  const PostgreSQLMsgType r = commands_.popRequest();
  if (r == FMSG_Bind || r == FMSG_Close) statements_.changeRefused(commands_);
}

bool PostgreSQLConnectionState::answeredLate(PostgreSQLMsgType request) {
  // Requests without a command of their own (Bind, Describe, Close) whose answers went by
  // unseen are passed over; a Parse, an Execute or a Sync never is.
  const auto& requests = commands_.requests();
  auto it = requests.begin();
  while (it != requests.end() && *it != request && *it != FMSG_Parse && *it != FMSG_Execute &&
         *it != FMSG_Sync)
    ++it;
  if (it == requests.end() || *it != request) return false;
  for (auto n = it - requests.begin() + 1; n > 0; --n) requestAnswered();
  commands_.leaveExtendedIfIdle();
  return true;
}

namespace {

// The executions that requests sent behind a Parse bound to its statement, before the server
// failed or skipped that Parse, are bound to the statement in force instead (`stmt`, null
// when there is none); so are the portals.
void rebindToStatement(PostgreSQLConnectionState& st, const std::shared_ptr<PrepStmtInfo>& wrong,
                       const std::shared_ptr<PrepStmtInfo>& stmt) {
  st.statements().rebindPortals(wrong, stmt);
  for (RunningCommand& cmd : st.commands()) {
    QueryState* qs = cmd.query();
    if (cmd.command != FMSG_Execute || !qs || !qs->evt || qs->stmt != wrong) continue;
    qs->stmt = stmt;
    QueryEvent& e = *qs->evt;
    if (stmt) {
      e.query = stmt->QueryId, e.verb = stmt->Verb, e.tags = stmt->Tags, e.digest = stmt->Digest;
      qs->prepStmtVerb = stmt->Verb;
      if (auto* r = dynamic_cast<PrepStmtRebuilder*>(e.UncookedText())) r->Rebind(stmt);
    } else {
      e.query = UNKNOWN_PREPSTMT_QUERYID(), e.verb = "unknown", e.tags.clear(),
      e.digest = std::string(kUnknownStatement);
      e.SetUncookedText(nullptr);
      qs->prepStmtName = "_UNKNOWN_";
      qs->prepStmtVerb.clear();
    }
  }
}

// A Parse the server failed or skipped defines nothing: the statement it replaced comes back.
// A failed Parse of the unnamed statement leaves none (the server drops it first).
void undoParse(PostgreSQLConnectionState& st, QueryState& qs, bool failed) {
  if (!qs.stmt) return;
  std::shared_ptr<PrepStmtInfo> wrong = std::move(qs.stmt);
  std::shared_ptr<PrepStmtInfo> before = failed && qs.prepStmtName.empty() ? nullptr : std::move(qs.replaced);
  st.statements().undoDefinition(qs.prepStmtName, wrong, before);
  // A later Parse of the same name replaced this one, as far as we knew: it replaced the one before.
  for (RunningCommand& cmd : st.commands())
    if (QueryState* later = cmd.query(); later && cmd.command == FMSG_Parse && later->replaced == wrong)
      later->replaced = before;
  rebindToStatement(st, wrong, before);
}

}  // namespace

void PostgreSQLConnectionState::dropFirstPending() {
  if (commands_.empty()) return;
  if (QueryState* qs = commands_.front().query(); qs && commands_.front().command == FMSG_Parse)
    undoParse(*this, *qs, false);
  removeFirstPending();
}

bool PostgreSQLConnectionState::extendedError(std::string_view code, std::string_view severity,
                                              std::string_view message) {
  if (commands_.requests().empty()) return false;
  if (severity != "ERROR" && severity != "FATAL" && severity != "PANIC") return false;
  const std::string c(util::TrimAsciiSpace(code));
  const PostgreSQLMsgType failed = commands_.requests().front();
  debugf(origin_, "{} failed: code=[{}] severity=[{}] message=[{}]", MsgName(failed), code, severity,
         message);
  if (failed == FMSG_Sync)
    return true;  // e.g. a failed commit: no statement to charge, the block ends as usual
  std::string bindError;
  if (failed == FMSG_Bind) {
    // Its portal goes; an Execute the client sends behind it still names its statement.
    std::string name;
    if (const PrepStmtPortal* made = statements_.portalOfOldestBind(&name))
      commands_.rememberFailedBind(std::move(name), *made);
  }
  requestRefused();
  if (failed == FMSG_Parse || failed == FMSG_Execute) {
    if (!firstPendingIs(failed)) return lostSync(MsgName(failed)), true;
    if (QueryState* qs = commands_.front().query()) {
      if (qs->evt) qs->evt->errors = c;
      if (failed == FMSG_Parse) undoParse(*this, *qs, true);
    }
    sendEvent();
  } else if (failed == FMSG_Bind) {
    bindError = c;  // charged to the Execute behind it, should there be one
  }
  // The server skips the rest of the block.
  while (!commands_.requests().empty() && commands_.requests().front() != FMSG_Sync) {
    const PostgreSQLMsgType skipped = commands_.requests().front();
    requestRefused();
    if (skipped != FMSG_Parse && skipped != FMSG_Execute) continue;
    if (skipped == FMSG_Execute && !bindError.empty() && firstPendingIs(FMSG_Execute)) {
      if (QueryState* qs = commands_.front().query(); qs && qs->evt)
        qs->evt->errors = std::exchange(bindError, {});
      sendEvent();
    } else {
      dropFirstPending();
    }
  }
  // The block's Sync has not come yet: the client is still sending it.
  if (commands_.requests().empty()) commands_.skipToSync(std::move(bindError));
  if (!commands_.executeFailsWithBind()) commands_.forgetFailedBind();
  if (!commands_.skippingToSync()) commands_.leaveExtendedIfIdle();
  return true;
}

void PostgreSQLConnectionState::extendedReadyForQuery() {
  const auto& requests = commands_.requests();
  const auto sync = std::find(requests.begin(), requests.end(), PostgreSQLMsgType{FMSG_Sync});
  if (sync == requests.end()) {
    // The Sync was never seen (the capture began inside the block): what came before it is done.
    int n = sendOlderEvents(onRequestFinishTs_);
    debugf(origin_, "ReadyForQuery: sent {} pending query evts (extended protocol)", n);
    commands_.forgetRequests();
    statements_.forgetChanges();
  } else {
    // Answers we did not see (or that do not exist, as for a Describe of nothing) end with the
    // block: its commands still pending leave now.
    int n = 0;
    while (requests.front() != FMSG_Sync) {
      const PostgreSQLMsgType r = requests.front();
      requestAnswered();
      if ((r == FMSG_Parse || r == FMSG_Execute) && !commands_.empty()) {
        if (QueryState* qs = commands_.front().query(); qs && qs->evt)
          qs->evt->timestamp = onResponseFinishTs_;
        sendEvent();
        ++n;
      }
    }
    commands_.popRequest();
    if (n > 0) debugf(origin_, "ReadyForQuery: sent {} pending query evts (extended protocol)", n);
  }
  commands_.leaveExtendedIfIdle();
}

}  // namespace zurid::pgsql
