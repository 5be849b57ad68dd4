#pragma once
// PendingCommands: what one connection's client asked and the server has not answered yet.
// The commands that wait for their answer (each carries the event it will send), the protocol
// they run in, and for the extended protocol every request in flight, block by block, with
// the skip the server makes after an error up to the block's Sync.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pgsql/query_event.h"
#include "pgsql/statement_cache.h"
#include "util/fifo.h"

namespace zurid::pgsql {

// Message key: frontend type byte; backend type byte + 0x100; 0 for the untyped start-up family.
using PostgreSQLMsgType = uint16_t;
inline constexpr PostgreSQLMsgType kBackend = 0x100;

// The params of a query command: the event under construction plus what the decoder needs to
// finish it.
struct QueryState {
  std::shared_ptr<QueryEvent> evt;
  std::string portalName;
  std::string prepStmtName;
  std::string prepStmtVerb;
  uint32_t manualAffectedRows = 0;
  // A Parse defines its statement (`stmt`) when the client sends it (later messages of a
  // pipeline use it before the server answers); should the server fail or skip it, the
  // statement it replaced comes back. An Execute: the statement its portal was bound to, so
  // that such an undo moves exactly the executions bound to the undone statement.
  std::shared_ptr<PrepStmtInfo> stmt, replaced;
};

// The params of the pending start-up command.
struct PendingStartupMessage {
  std::string user;
  std::string database;
  std::string authMethod;
};

// Why a pending command stops waiting other than by its success.
enum class CommandEnd : uint8_t {
  ServerMessage,  // the server's ErrorResponse (an error, or a warning it goes on after)
  Superseded,     // a newer command took its place before its answer was seen
  Abandoned,      // its stream ended, or the protocol changed under it
};

struct CommandError {
  CommandEnd why = CommandEnd::ServerMessage;
  std::string_view code, severity, message;  // the server's fields; empty unless ServerMessage
};

// The severity as the decoder's log lines show it; an abandoned command has its own mark.
std::string_view SeverityText(const CommandError& e);

class PostgreSQLConnectionState;

// true = the command stays pending.
using ErrorCallback = bool (*)(PostgreSQLConnectionState&, const CommandError&);
using CompletionCallback = void (*)(PostgreSQLConnectionState&, std::string_view status);

// Bounds on what one connection keeps for the extended protocol's requests in flight. A
// pipelining client is held back by the socket buffers between it and the server, and the
// answers of real pipelines (thousands of statements behind one Sync) trail the requests by a
// few hundred at most; beyond these bounds the connection is given up as corrupt.
inline constexpr std::size_t kMaxPendingCommands = 16384;
inline constexpr std::size_t kMaxInFlightRequests = 4 * kMaxPendingCommands;

struct RunningCommand {
  PostgreSQLMsgType command = 0;
  ErrorCallback errorCallback = nullptr;
  CompletionCallback completionCallback = nullptr;
  // The command's own data: a query state or a pending start-up record (or neither). Kept as
  // two plain members rather than a variant: the fuzz build's compiler cannot destroy variants
  // of these types.
  enum class ParamsKind : uint8_t { None, Query, Startup };
  ParamsKind kind = ParamsKind::None;
  QueryState queryParams;
  // Once per connection, so kept out of line: the pending list moves its commands when it
  // grows, and a small command keeps that cheap.
  std::unique_ptr<PendingStartupMessage> startupParams;

  void setParams(QueryState&& qs) { kind = ParamsKind::Query, queryParams = std::move(qs); }
  void setParams(PendingStartupMessage rec) {
    kind = ParamsKind::Startup, startupParams = std::make_unique<PendingStartupMessage>(std::move(rec));
  }
  QueryState* query() { return kind == ParamsKind::Query ? &queryParams : nullptr; }
  PendingStartupMessage* startup() { return kind == ParamsKind::Startup ? startupParams.get() : nullptr; }

  // A command that waits for the server's answer to a statement.
  static RunningCommand ForQuery(PostgreSQLMsgType key, ErrorCallback err, CompletionCallback done,
                                 QueryState&& qs) {
    RunningCommand cmd;
    cmd.command = key;
    cmd.errorCallback = err;
    cmd.completionCallback = done;
    cmd.setParams(std::move(qs));
    return cmd;
  }
};

class PendingCommands {
 public:
  using Requests = util::Fifo<PostgreSQLMsgType>;
  using Commands = util::Fifo<RunningCommand>;

  // ---- Commands waiting for their answer, oldest first ----
  bool empty() const { return commands_.empty(); }
  std::size_t size() const { return commands_.size(); }
  RunningCommand& front() { return commands_.front(); }
  const RunningCommand& front() const { return commands_.front(); }
  RunningCommand& back() { return commands_.back(); }
  const RunningCommand& back() const { return commands_.back(); }
  Commands::iterator begin() { return commands_.begin(); }
  Commands::iterator end() { return commands_.end(); }
  Commands::const_iterator begin() const { return commands_.begin(); }
  Commands::const_iterator end() const { return commands_.end(); }
  bool firstIs(PostgreSQLMsgType key) const { return !commands_.empty() && commands_.front().command == key; }
  void add(RunningCommand&& cmd) { commands_.push_back(std::move(cmd)); }
  // A command that waits for the server's answer to a statement, made in its place at the end:
  // the caller fills in the query state it returns (valid until the next command is added).
  QueryState& addQuery(PostgreSQLMsgType key, ErrorCallback err, CompletionCallback done) {
    RunningCommand& cmd = commands_.emplace_back();
    cmd.command = key;
    cmd.errorCallback = err;
    cmd.completionCallback = done;
    cmd.kind = RunningCommand::ParamsKind::Query;
    return cmd.queryParams;
  }
  // The oldest command leaves; with nothing left waiting the connection is back to simple.
  void removeFirst() {
    if (!commands_.empty()) commands_.pop_front();
    leaveExtendedIfIdle();
  }
  // Every command, taken out (for a caller that keeps some of them and adds them back).
  Commands takeAll() { return std::exchange(commands_, {}); }

  // ---- Protocol ----
  bool extended() const { return extended_; }
  void enterExtended() { extended_ = true; }
  void leaveExtendedIfIdle() {
    if (commands_.empty() && requests_.empty()) extended_ = false;
  }
  // Forgets every command and request (no callbacks) and leaves the extended protocol.
  void discardAll();

  // ---- Extended requests in flight (Parse, Bind, Describe, Execute, Close, Sync) ----
  // Every extended request the server will answer, in order: a Sync closes a block. The Parse
  // and Execute requests among them are, in the same order, the extended commands waiting.
  const Requests& requests() const { return requests_; }
  bool roomForRequest() const {
    return requests_.size() < kMaxInFlightRequests && commands_.size() < kMaxPendingCommands;
  }
  void requestSent(PostgreSQLMsgType request) {
    requests_.push_back(request);
    extended_ = true;
  }
  // The oldest request leaves (answered, failed or skipped); its key is returned.
  PostgreSQLMsgType popRequest() {
    const PostgreSQLMsgType r = requests_.front();
    requests_.pop_front();
    return r;
  }
  // The newest request, a Sync the server will not answer, is withdrawn.
  void withdrawTrailingSyncs(PostgreSQLMsgType sync) {
    while (!requests_.empty() && requests_.back() == sync) requests_.pop_back();
  }
  void forgetRequests() { requests_.clear(); }

  // ---- The skip after an error, up to the block's Sync ----
  // True while the server skips the client's extended requests (its Sync not seen yet).
  bool skippingToSync() const { return skipping_; }
  // The server skips up to a Sync the client has not sent yet. A Bind that failed leaves its
  // error for the Execute the client may still send behind it.
  void skipToSync(std::string bindError) {
    skipping_ = true;
    bindError_ = std::move(bindError);
  }
  // The client's Sync: the server stops skipping.
  void syncSent() {
    skipping_ = false;
    bindError_.clear();
    forgetFailedBind();
  }
  // A failed Bind whose Execute the client has not sent yet: that execution is reported
  // failed, as of the statement of the portal the Bind would have made.
  bool executeFailsWithBind() const { return !bindError_.empty(); }
  std::string takeBindError() { return std::exchange(bindError_, {}); }
  void rememberFailedBind(std::string name, const PrepStmtPortal& portal) {
    failedBindName_ = std::move(name);
    failedBindPortal_ = portal;
  }
  // The portal the failed Bind would have made, when `name` is its name.
  const PrepStmtPortal* failedBindPortal(std::string_view name) const {
    return failedBindPortal_.serial != 0 && name == failedBindName_ ? &failedBindPortal_ : nullptr;
  }
  void forgetFailedBind() {
    if (failedBindPortal_.serial == 0) return;  // none: every block's Sync comes here
    failedBindName_.clear();
    failedBindPortal_ = {};
  }

 private:
  Commands commands_;
  Requests requests_;
  bool extended_ = false;
  bool skipping_ = false;
  std::string bindError_;
  std::string failedBindName_;
  PrepStmtPortal failedBindPortal_;
};

}  // namespace zurid::pgsql
