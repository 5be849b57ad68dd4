#pragma once
// PostgreSQLConnectionState: the passive decoder of one TCP connection. It frames the client's
// and the server's messages, dispatches each through the message table, keeps the list of
// commands that wait for the server's answer, and sends a QueryEvent when a command completes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pgsql/framing.h"
#include "pgsql/query_event.h"
#include "pgsql/settings.h"
#include "pgsql/stream.h"
#include "util/deadline.h"
#include "util/fifo.h"

namespace zurid::pgsql {

enum PostgreSQLTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RESP_PROCESSING = 4,
  ST_RESP_PROCESSED = 5,
  ST_TERMINATED = 6,
  ST_CORRUPTED = 7,
  ST_ENCRYPTED = 8,
};
std::string_view StateName(PostgreSQLTransactionState s);  // fsmStateMap

enum PostgreSQLSSLState : uint8_t {
  SSL_UNKNOWN = 0,
  SSL_REQUESTED = 1,
  SSL_REFUSED = 2,  // also: a plain session is established
  SSL_ACCEPTED = 3,
};

// Message key: frontend type byte; backend type byte + 0x100; 0 for the untyped start-up family.
using PostgreSQLMsgType = uint16_t;
inline constexpr PostgreSQLMsgType kBackend = 0x100;

// Statement names learned from PREPARE/Parse and their texts.
struct PrepStmtSubst {
  std::string text;
  uint16_t param = 0;  // placeholder number following the piece; 0 = none
};

inline constexpr uint32_t kNumParamsUnknown = 0xFFFE;
inline constexpr uint32_t kNumParamsNeverRebuild = 0xFFFF;

struct PrepStmtInfo {
  uint64_t QueryId = 0;
  // Read by the rebuild on consumer threads, so atomic.
  std::atomic<uint32_t> NumParams{kNumParamsUnknown};
  std::string Name, Verb, Digest, Text;
  std::vector<Tag> Tags;
  // When the connection last defined or used it (for forgetting the least recently used).
  uint64_t lastUse = 0;
  // Absent until the first rebuild; present and empty = the text cannot be rebuilt. Written
  // only under the rebuild lock.
  std::optional<std::vector<PrepStmtSubst>> SplitText;
};

struct PrepStmtPortal {
  std::shared_ptr<PrepStmtInfo> prepStmt;
  std::shared_ptr<TextProducer> text;
  bool suspended = false;
  // Which Bind made it (from 1, per connection): a Bind the server fails or skips takes away
  // its own portal, not one a later Bind of the same name made meanwhile.
  uint64_t serial = 0;
};

// What a Bind or a Close did to the portal or statement table when the client sent it. It is
// kept until the server answers that request: should the server fail or skip it, the change
// is undone.
struct TableChange {
  enum Kind : uint8_t { Bind, ClosePortal, CloseStatement };
  Kind kind = Bind;
  std::string name;
  // Bind: the portal it made (its serial only); Close 'P': the portal it closed (serial 0: none).
  // Closes are rare, Binds come with every execution: the closed portal is kept out of line.
  uint64_t serial = 0;
  std::shared_ptr<PrepStmtPortal> closed;
  // Close 'S': the statement it closed (null: none).
  std::shared_ptr<PrepStmtInfo> stmt;
};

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

class PostgreSQLConnectionState;

// true = the command stays pending.
using ErrorCallback = bool (*)(PostgreSQLConnectionState&, std::string_view code, std::string_view severity,
                               std::string_view message);
using CompletionCallback = void (*)(PostgreSQLConnectionState&, std::string_view status);

// Bounds on what one connection keeps for the extended protocol's requests in flight. A
// pipelining client is held back by the socket buffers between it and the server, and the
// answers of real pipelines (thousands of statements behind one Sync) trail the requests by a
// few hundred at most; beyond these bounds the connection is given up as corrupt.
inline constexpr std::size_t kMaxPendingCommands = 16384;
inline constexpr std::size_t kMaxInFlightRequests = 4 * kMaxPendingCommands;

// Severity used when a command is abandoned because its stream ended or the protocol changed.
inline constexpr std::string_view kSeverityEOF = "HVEOFHV";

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

  void setParams(QueryState qs) { kind = ParamsKind::Query, queryParams = std::move(qs); }
  void setParams(PendingStartupMessage rec) {
    kind = ParamsKind::Startup, startupParams = std::make_unique<PendingStartupMessage>(std::move(rec));
  }
  QueryState* query() { return kind == ParamsKind::Query ? &queryParams : nullptr; }
  PendingStartupMessage* startup() { return kind == ParamsKind::Startup ? startupParams.get() : nullptr; }

  // A command that waits for the server's answer to a statement.
  static RunningCommand ForQuery(PostgreSQLMsgType key, ErrorCallback err, CompletionCallback done,
                                 QueryState qs) {
    RunningCommand cmd;
    cmd.command = key;
    cmd.errorCallback = err;
    cmd.completionCallback = done;
    cmd.setParams(std::move(qs));
    return cmd;
  }
};

class PostgreSQLConnectionState {
 public:
  PostgreSQLConnectionState(EventQueue* events, std::shared_ptr<const DecoderSettings> settings,
                            util::NowFn now = util::SystemNow);

  // Handler interface. A null reader means the direction has no more data to give.
  bool OnRequest(util::Time ts, MsgStream* reader);
  bool OnResponse(util::Time ts, MsgStream* reader);
  void OnReset();
  void OnClear();

  // ---- Decoder state (read and written by the message handlers) ----
  PostgreSQLTransactionState state = ST_INIT;
  PostgreSQLSSLState ssl = SSL_UNKNOWN;
  uint32_t serverVersion = 0;
  uint32_t connectionId = 0;
  // Where each direction's incomplete message begins in the data kept for it: the client may
  // still be sending (a pipeline) while the server answers.
  StreamOffset requestOffset{}, responseOffset{};
  uint64_t onRequestCount = 0, onResponseCount = 0, resetCount = 0;
  util::Time connectionTs{}, resetTs{};
  util::Time onRequestStartTs{}, onRequestFinishTs{}, onResponseStartTs{}, onResponseFinishTs{};
  std::string origin;
  std::string user = "unknown_user";
  std::string database = "unknown_database";
  std::map<std::string, std::shared_ptr<PrepStmtInfo>, std::less<>> preparedStmts;
  std::map<std::string, PrepStmtPortal, std::less<>> portals;
  util::Fifo<RunningCommand> pending;
  // Every extended-protocol request the server will answer, in order (Parse, Bind, Describe,
  // Execute, Close, Sync): a Sync closes a block. The Parse and Execute requests among them
  // are, in the same order, the extended commands of `pending`.
  util::Fifo<PostgreSQLMsgType> inFlight;
  // After an error the server skips every extended request up to the next Sync: true while
  // that Sync has not been seen yet.
  bool skippingToSync = false;
  // The code of a failed Bind whose Execute the client has not sent yet: that execution is
  // reported failed, as of the statement of the portal the Bind would have made.
  std::string bindErrorForExecute;
  std::string failedBindName;
  PrepStmtPortal failedBindPortal;
  // The changes of the Bind and Close requests in `inFlight`, in the same order.
  util::Fifo<TableChange> tableChanges;
  EventQueue* Events = nullptr;
  bool onExtendedProtocol = false;
  // From the client's StartupMessage until the server's first ReadyForQuery: a login under way.
  // An error or the connection's end before that is a login that did not succeed.
  bool loginInProgress = false;
  // While a message too large to hold is read through: its type, its body length, the bytes
  // of it still to come, and the first bytes of it, kept. One per direction.
  struct StreamedMessage {
    bool active = false;
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t remaining = 0;
    std::vector<uint8_t> prefix;
  };
  StreamedMessage streamedRequest, streamedResponse;
  // The body length of the message being handled when its body was cut to a prefix (the
  // handlers read what they can of it); 0 when the body is whole.
  uint32_t truncatedLength = 0;

  const DecoderSettings& settings() const { return *settings_; }
  // The message of the last corruption (for diagnostics and tests).
  const std::string& lastError() const { return lastError_; }

  // ---- Operations used by the handlers ----
  // Marks the connection corrupt: nothing more is decoded until the next turn. The debug line
  // names the handler that called it. Returns false, for handlers that return it.
  bool setCorrupted(std::span<const uint8_t> payload, std::string_view errmsg,
                    std::source_location where = std::source_location::current());
  // setCorrupted with "lost sync: no pending, expected <expected>" or "lost sync: expected
  // <expected> and got <first pending command>".
  bool lostSync(std::string_view expected, std::source_location where = std::source_location::current());
  void setPending_simple(std::optional<RunningCommand> cmd);
  void addPending_extended(RunningCommand cmd);
  void setPendingOverwrite_simple(std::optional<RunningCommand> cmd);
  void removeFirstPending();
  // Forgets every pending command (no callbacks) and leaves the extended protocol.
  void discardPendingAndSetSimpleProtocol();
  void weCannotBeInExtProtocol_discard();
  void weMustBeInExtProtocol_discard();
  bool firstPendingIs(PostgreSQLMsgType key) const {
    return !pending.empty() && pending.front().command == key;
  }

  // The extended protocol's requests and answers, block by block.
  // Records a request the server will answer; false (and the connection corrupt) when more are
  // in flight than any real pipeline keeps.
  bool expectAnswer(PostgreSQLMsgType request) {
    if (inFlight.size() >= kMaxInFlightRequests || pending.size() >= kMaxPendingCommands) [[unlikely]]
      return giveUpInFlight();
    inFlight.push_back(request);
    onExtendedProtocol = true;
    return true;
  }
  // The answer to the oldest request in flight, if that request is `request`.
  bool answered(PostgreSQLMsgType request) {
    if (inFlight.empty() || inFlight.front() != request) return answeredLate(request);
    popRequest(false);
    if (inFlight.empty() && pending.empty()) onExtendedProtocol = false;
    return true;
  }
  // The oldest request in flight leaves: answered (what it changed stays), or failed or
  // skipped by the server (`undo`: what a Bind or a Close changed is undone).
  void popRequest(bool undo) {
    const PostgreSQLMsgType r = inFlight.front();
    inFlight.pop_front();
    if (r == 'B' || r == 'C') endTableChange(undo);  // a Bind or a Close
  }
  // A Bind or a Close the client sends: its change, undone should the server fail or skip it.
  void recordTableChange(TableChange c) { tableChanges.push_back(std::move(c)); }
  uint64_t nextPortalSerial() { return ++portalSerial_; }
  // The client sends data of a COPY ... FROM STDIN.
  void copyFromClient();
  // An ErrorResponse while extended requests are in flight; false: not ours to handle.
  bool extendedError(std::string_view code, std::string_view severity, std::string_view message);
  // ReadyForQuery while extended requests are in flight: ends the block of the oldest Sync.
  void extendedReadyForQuery();
  // Drops the oldest pending command unsent (the server skipped it), undoing what it defined.
  void dropFirstPending();
  // A statement defined or used now; defining one beyond max-prep-stmts forgets the least
  // recently used.
  void touchPrepared(PrepStmtInfo& ps) { ps.lastUse = ++prepUseClock_; }
  void definedPrepared(PrepStmtInfo& ps) {
    touchPrepared(ps);
    const uint64_t cap = settings_->maxPreparedStmts;
    if (cap > 0 && preparedStmts.size() > cap) evictPrepared(cap);
  }
  // A simple Query sent while earlier ones wait for their answers: each gets its own.
  void queuePending_simple(RunningCommand cmd);

  // Events.
  void sendEvent();
  void sendQueryEventOneshot(const std::shared_ptr<QueryEvent>& evt);
  int sendOlderEvents(util::Time ts);
  std::shared_ptr<QueryEvent> newEvent() const;  // connection attributes filled in

  void resetConnection();
  void clearConnection();
  // The login under way ended without success: reported once to the login events queue.
  void endLogin(uint8_t loginEvent);

 private:
  bool processLoop(MsgStream& reader, std::string_view loghdr, PostgreSQLMsgType msgTypeOffset,
                   StreamOffset& resume);
  // One framed message through the table: length bounds, protocol mode, handler.
  void dispatch(const Frame& f, PostgreSQLMsgType key, std::string_view loghdr, int msgnr, int& rowMsgCount);
  bool giveUpInFlight();
  void evictPrepared(uint64_t cap);
  // Reads on through a message too large to hold; true when it is complete and was handled.
  bool readStreamed(MsgStream& reader, StreamedMessage& s, std::string_view loghdr,
                    PostgreSQLMsgType msgTypeOffset, int msgnr, int& rowMsgCount);
  bool startStreamed(MsgStream& reader, StreamedMessage& s, PostgreSQLMsgType msgTypeOffset);
  bool answeredLate(PostgreSQLMsgType request);
  void endTableChange(bool undo);
  void logPendingChange(std::string_view loghdr, int msgnr, std::size_t cntBefore,
                        PostgreSQLMsgType lastBefore);
  bool markCorrupted(std::string_view fn, std::span<const uint8_t> payload, std::string_view errmsg);
  void finishAndPut(const std::shared_ptr<QueryEvent>& evt);
  void putEvent(std::shared_ptr<QueryEvent> evt);

  std::shared_ptr<const DecoderSettings> settings_;
  util::NowFn now_;
  std::vector<uint8_t> body_;  // reused message buffer
  std::string lastError_;
  bool reportedPendingCap_ = false;
  bool reportedQueuedCap_ = false;
  bool reportedEviction_ = false;
  bool reportedStreamed_ = false;
  uint64_t prepUseClock_ = 0;
  uint64_t portalSerial_ = 0;
};

// The name of a message key as the message table gives it ("FMSG_Query"), or "?".
std::string_view MsgName(PostgreSQLMsgType key);

}  // namespace zurid::pgsql
