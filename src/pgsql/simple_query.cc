// The simple query protocol: Query and FunctionCall commands, the server's answers that complete
// them, and the SQL-level PREPARE / EXECUTE / DEALLOCATE mapped onto the statement table.
#include <array>
#include <charconv>

#include "pgsql/cursor.h"
#include "pgsql/decoder_log.h"
#include "pgsql/handlers.h"
#include "pgsql/login_events.h"
#include "pgsql/message_table.h"
#include "util/strings.h"

namespace zurid::pgsql {
namespace {

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '?'; }

// The statement a PREPARE / EXECUTE / DEALLOCATE names, read from its digest: the first
// occurrence of the verb and a space, then spaces and backquotes skipped, then a run of name
// characters. A quoted name has no name.
std::string statementName(std::string_view digest, std::string_view verb) {
  std::string needle = std::string(verb) + " ";
  std::size_t at = digest.find(needle);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + needle.size();
  while (i < digest.size() && (digest[i] == ' ' || digest[i] == '`')) ++i;
  std::size_t start = i;
  while (i < digest.size() && isNameChar(digest[i])) ++i;
  return std::string(digest.substr(start, i - start));
}

// The words of a command tag, split at white space: the first three (all a tag ever needs)
// and how many there are.
struct TagWords {
  std::array<std::string_view, 3> w;
  std::size_t n = 0;
  bool empty() const { return n == 0; }
  std::size_t size() const { return n; }
  std::string_view operator[](std::size_t k) const { return w[k]; }
};

TagWords fields(std::string_view s) {
  TagWords out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && util::IsAsciiSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !util::IsAsciiSpace(s[i])) ++i;
    if (i > start) {
      if (out.n < out.w.size()) out.w[out.n] = s.substr(start, i - start);
      ++out.n;
    }
  }
  return out;
}

// Row count of a command tag word: a decimal integer. Errors read like the runtime's parser.
std::optional<std::string> parseCount(std::string_view w, uint64_t& out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  if (ec == std::errc::result_out_of_range)
    return fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", w);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty())
    return fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", w);
  return std::nullopt;
}

}  // namespace

// | 'Q' | int32 len | query\0 |
void request_Query(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto text = c.readCString();
  // Only the first bytes of a very long statement may be here: its text as far as it goes.
  if (!text && st.bodyIsPrefix()) text = c.readRest();
  if (!text) {
    st.setCorrupted(body, "unexpected EOM");
    return;
  }
  if (!c.atEnd() && !st.bodyIsPrefix()) {
    st.setCorrupted(body, "extra data");
    return;
  }
  // A simple query destroys the unnamed statement and the unnamed portal.
  st.statements().forgetUnnamed();

  StatementDigest& d = DigestStatementInScratch(*text, st.settings().digestSettings());
  // Views compare their lengths first; comparing the string with a literal would not.
  const std::string_view verb = d.verb;
  QueryAction action = QueryAction::Query;
  if (verb == "deallocate")
    action = QueryAction::Close;
  else if (verb == "execute")
    action = QueryAction::Execute;
  else if (verb == "prepare")
    action = QueryAction::Prepare;

  std::string name;
  if (verb == "prepare" || verb == "execute" || verb == "deallocate") name = statementName(d.digest, verb);

  std::optional<uint64_t> queryId;
  std::string prepStmtVerb;
  const std::vector<Tag>* tags = &d.tags;
  if (verb == "execute" || (verb == "deallocate" && name != "all")) {
    if (const auto* ps = st.statements().useStatement(name)) {
      queryId = (*ps)->QueryId;
      prepStmtVerb = (*ps)->Verb;
      tags = &(*ps)->Tags;
    }
  }
  if (!queryId) queryId = QueryIdOf(d.digest);
  debugf(st.origin(), "Query verb=[{}] prepStmtVerb=[{}] prepStmtName=[{}] digest=[{}]", d.verb, prepStmtVerb,
         name, d.digest);

  // The command is made where it waits: a statement's state is not moved on its way there.
  QueryState& qs = st.addPendingQuery_simple(request_Query_ErrorCallback, request_Query_SuccessCallback);
  qs.evt = st.newEvent();
  QueryEvent& evt = *qs.evt;
  evt.query = *queryId;
  evt.action = action;
  evt.verb = d.verb;
  if (!tags->empty()) evt.tags = *tags;  // a copy into the event's own storage, kept from its last use
  if (st.settings().captureQueryFulltext) evt.SetText(*text);
  evt.digest = d.digest;
  qs.prepStmtName = std::move(name);
  qs.prepStmtVerb = std::move(prepStmtVerb);
}

void request_Query_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status) {
  const bool ok = st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_Execute);
  QueryState* qs = ok ? st.commands().front().query() : nullptr;
  if (!qs || !qs->evt) {
    st.lostSync("FMSG_Query/FMSG_Execute");
    return;
  }
  QueryEvent& evt = *qs->evt;
  const TagWords words = fields(status);
  const std::string curVerb = words.empty() ? std::string() : util::AsciiLower(words[0]);
  // Views compare their lengths first; comparing the strings with literals would not.
  const std::string_view tagVerb = curVerb, evtVerb = evt.verb;
  uint64_t rows = 0;
  std::optional<std::string> err;
  if (!words.empty()) {
    auto countOrManual = [&](uint32_t minVersion, std::string_view upgradeMsg) {
      if (words.size() < 2) {
        rows = qs->manualAffectedRows;
        return;
      }
      if (st.session().serverVersionAtLeast(minVersion)) debugf(st.origin(), "{}", upgradeMsg);
      err = parseCount(words[1], rows);
    };
    if (tagVerb == "copy") {
      countOrManual(8200, "upgrading server_version to 8.2.0");
    } else if (tagVerb == "select") {
      countOrManual(9000, "upgrading server_version to 9.0.0");
    } else if (tagVerb == "delete" || tagVerb == "fetch" || tagVerb == "move" || tagVerb == "update") {
      if (words.size() >= 2) err = parseCount(words[1], rows);
    } else if (tagVerb == "insert") {
      if (words.size() < 3)
        err = "EOF";
      else
        err = parseCount(words[2], rows);
    }
  }
  if (err) {
    st.setCorrupted({}, fmt::format("invalid SuccessCallback err {} [version={} slen={} status={}]", *err,
                                    st.session().serverVersion(), words.size(), status));
    return;
  }
  evt.affectedRows += rows;

  if (evtVerb == "prepare" || evtVerb == "execute" || evtVerb == "deallocate") {
    qs->prepStmtVerb = curVerb;
    if (!qs->prepStmtName.empty()) {
      if (evtVerb == "prepare") {
        const PrepStmtInfo* known = st.statements().statement(qs->prepStmtName);
        if (!known || known->QueryId != evt.query) {
          auto ps = std::make_shared<PrepStmtInfo>();
          ps->QueryId = evt.query;
          ps->Name = qs->prepStmtName;
          ps->Verb = curVerb;
          ps->Digest = evt.digest;
          ps->Tags = evt.tags;
          st.statements().define(qs->prepStmtName, std::move(ps));
        }
      } else if (evtVerb == "deallocate") {
        if (qs->prepStmtName == "all")
          st.statements().forgetAll();
        else
          st.statements().forget(qs->prepStmtName);
      }
    }
  } else if (evt.verb.empty() || evtVerb == "unknown") {
    evt.verb = curVerb;
  }
  debugf(st.origin(), "Query success digest=[{}] rowcount={} (total={})", evt.digest.view(), rows,
         evt.affectedRows);
}

bool request_Query_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e) {
  static constexpr std::string_view kExpected = "FMSG_Query/FMSG_Parse/FMSG_Execute/FMSG_FunctionCall";
  const bool ok = st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_Parse) ||
                  st.firstPendingIs(FMSG_Execute) || st.firstPendingIs(FMSG_FunctionCall);
  QueryState* qs = ok ? st.commands().front().query() : nullptr;
  if (!qs || !qs->evt) return st.lostSync(kExpected);
  std::shared_ptr<QueryEvent> evt = qs->evt;
  bool result = true;
  const std::string_view severity = e.severity;
  if (e.why != CommandEnd::ServerMessage || severity.empty()) {
    st.sendEvent();
    result = false;
  } else if (severity == "ERROR" || severity == "FATAL" || severity == "PANIC") {
    std::string_view c = util::TrimAsciiSpace(e.code);
    if (!c.empty()) {
      if (!evt->errors.empty()) evt->errors += '_';
      evt->errors += c;
    }
  } else if (severity == "WARNING") {
    ++evt->warnings;
  }
  debugf(st.origin(), "Query error callback: [{:x}] failed, with code=[{}] severity=[{}] message=[{}]",
         evt->query, e.code, SeverityText(e), e.message);
  return result;
}

// | 'E' | int32 len | (byte type, value\0)... | 0 |
void response_ErrorResponse(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  std::string_view code, severity, message;
  for (;;) {
    auto type = c.readByte();
    if (!type) {
      st.setCorrupted(body, "unexpected EOM");
      return;
    }
    if (*type == 0) break;
    auto value = c.readCString();
    if (!value) {
      st.setCorrupted(body, fmt::format("unexpected EOM-{}", static_cast<char>(*type)));
      return;
    }
    if (*type == 'C') code = *value;
    if (*type == 'S') severity = *value;
    if (*type == 'M') message = *value;
  }
  if (!c.atEnd()) {
    st.setCorrupted(body, "extra data");
    return;
  }
  // Every error before the first ReadyForQuery ends the login (the server closes the session).
  if (st.session().loginUnderWay()) [[unlikely]]
    st.endLogin(ClassifyLoginError(code, message));
  if (st.commands().extended() && st.extendedError(code, severity, message)) return;
  if (st.commands().empty()) {
    debugf(st.origin(), "ErrorResponse but no pending. C={} S={} M={}", code, severity, message);
    return;
  }
  if (!st.commands().front().errorCallback) {
    debugf(st.origin(), "ErrorResponse but no ERR CB. C={} S={} M={}", code, severity, message);
    st.removeFirstPending();
    return;
  }
  ErrorCallback cb = std::exchange(st.commands().front().errorCallback, nullptr);
  const std::size_t before = st.commands().size();
  debugf(st.origin(), "ErrorResponse calling ERR CB with C={} S={} M={}", code, severity, message);
  if (cb(st, CommandError{CommandEnd::ServerMessage, code, severity, message})) {
    // Put the callback back on the command it was taken from, if that one is still first.
    if (!st.commands().empty() && st.commands().size() == before) st.commands().front().errorCallback = cb;
    debugf(st.origin(), "called ERR CB; was told to continue");
  } else {
    debugf(st.origin(), "called ERR CB; was told to abort");
    st.removeFirstPending();
  }
}

// | 'C' | int32 len | tag\0 |
void response_CommandComplete(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto tag = c.readCString();
  if (!tag) {
    st.setCorrupted(body, "EOM");
    return;
  }
  if (!c.atEnd()) {
    st.setCorrupted(body, fmt::format("extra data: expected len {}, got {}", tag->size() + 1, body.size()));
    return;
  }
  if ((st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_Execute)) &&
      st.commands().front().completionCallback) {
    debugf(st.origin(), "CommandComplete tag {}", *tag);
    st.commands().front().completionCallback(st, *tag);
  } else {
    debugf(st.origin(), "CommandComplete tag {} BUT NO HANDLER DEFINED", *tag);
  }
}

void response_EmptyQueryResponse(PostgreSQLConnectionState& st, Body) {
  if (st.firstPendingIs(FMSG_Execute) && st.commands().front().completionCallback) {
    debugf(st.origin(), "EmptyQueryResponse notag");
    st.commands().front().completionCallback(st, "");
  } else {
    debugf(st.origin(), "EmptyQueryResponse ignored!!!");
  }
}

void response_DataRow(PostgreSQLConnectionState& st, Body) {
  if (st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_Execute))
    if (QueryState* qs = st.commands().front().query()) ++qs->manualAffectedRows;
}

void response_CopyData(PostgreSQLConnectionState& st, Body) {
  if (st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_Execute))
    if (QueryState* qs = st.commands().front().query()) ++qs->manualAffectedRows;
}

// | 'T' | int32 len | int16 n | (name\0 | int32 table | int16 col | int32 type | int16 size | int32 mod |
// int16 fmt)... |
void response_RowDescription(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  const uint16_t cnt = c.readBe16().value_or(UINT16_MAX);
  if (cnt > 1600 || body.size() < 2 + 20u * cnt) {
    st.setCorrupted(body, "lost sync (cntFields)");
    return;
  }
  // The names are only logged: gathered only for the debug line, not for every answer.
  const bool debug = log::Enabled(log::DEBUG);
  std::vector<std::string_view> names;
  if (debug) names.reserve(cnt);
  for (uint16_t i = 0; i < cnt; ++i) {
    auto name = c.readCString();
    if (!name || !c.skip(18)) {
      st.setCorrupted(body, "lost sync (rowdata)");
      return;
    }
    if (debug) names.push_back(*name);
  }
  if (!c.atEnd()) {
    st.setCorrupted(body, "lost sync (rowdata)");
    return;
  }
  if (debug) debugf(st.origin(), "RESULT FIELDS=[{}]", fmt::join(names, " "));
  st.answered(FMSG_Describe);  // the end of a Describe's answer; a query's result header otherwise
}

// | 'Z' | int32 len=5 | byte txstatus |
void response_ReadyForQuery(PostgreSQLConnectionState& st, Body) {
  st.session().plainSession();  // no TLS answer is expected any more
  st.session().loginEnded();
  if (st.commands().extended()) {
    st.extendedReadyForQuery();
    return;
  }
  if (st.commands().empty()) {
    debugf(st.origin(), "ReadyForQuery: not in query context");
    return;
  }
  if (st.firstPendingIs(FMSG_Query) || st.firstPendingIs(FMSG_FunctionCall)) {
    st.sendEvent();
    debugf(st.origin(), "ReadyForQuery: sent query evt");
  }
}

// | 'F' | int32 len | int32 oid | int16 nfmt | ... |
void request_FunctionCall(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto oid = c.readBe32();
  if (!oid) {
    st.setCorrupted(body, "EOM");
    return;
  }
  QueryState qs;
  qs.evt = st.newEvent();
  qs.evt->digest = fmt::format("function oid {}", *oid);
  qs.evt->query = QueryIdOf(qs.evt->digest);
  qs.evt->action = QueryAction::Query;
  qs.evt->verb = "function";
  st.setPending_simple(RunningCommand::ForQuery(FMSG_FunctionCall, request_FunctionCall_ErrorCallback,
                                                request_FunctionCall_SuccessCallback, std::move(qs)));
}

bool request_FunctionCall_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e) {
  return request_Query_ErrorCallback(st, e);
}

void request_FunctionCall_SuccessCallback(PostgreSQLConnectionState& st, std::string_view) {
  st.setCorrupted({}, "lost sync");
}

void response_FunctionCallResponse(PostgreSQLConnectionState& st, Body) {
  if (!st.firstPendingIs(FMSG_FunctionCall)) st.lostSync("FMSG_FunctionCall");
}

// | 'A' | int32 len | int32 pid | channel\0 | payload\0 |
void response_NotificationResponse(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  const bool pid = c.skip(4);
  auto channel = c.readCString();
  if (!pid || !channel || channel->empty()) {
    st.setCorrupted(body, "lost sync (channel)");
    return;
  }
  auto payload = c.readCString();
  if (!payload || !c.atEnd()) {
    st.setCorrupted(body, "lost sync (notification)");
    return;
  }
  StatementDigest d = DigestStatement("listen " + std::string(*channel), st.settings().digestSettings());
  auto evt = st.newEvent();
  evt->query = QueryIdOf(d.digest);
  evt->action = QueryAction::Execute;
  evt->verb = std::move(d.verb);
  evt->digest = std::move(d.digest);
  evt->affectedRows = 1;
  evt->flags = kCursorOpFlag;
  st.sendQueryEventOneshot(evt);
}

void request_Flush(PostgreSQLConnectionState& st, Body) { debugf(st.origin(), "ignored"); }

}  // namespace zurid::pgsql
