#pragma once
// PostgreSQLConnectionState: the passive decoder of one TCP connection. It frames the client's
// and the server's messages, dispatches each through the message table, and sends a QueryEvent
// when a command completes. What the handlers keep lives in three parts, each behind its own
// interface: the session (session.h), the statement cache (statement_cache.h) and the pending
// commands (pending_commands.h); the decoder's own state moves only by the named transitions.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pgsql/framing.h"
#include "pgsql/pending_commands.h"
#include "pgsql/query_event.h"
#include "pgsql/session.h"
#include "pgsql/settings.h"
#include "pgsql/statement_cache.h"
#include "pgsql/stream.h"
#include "util/deadline.h"
#include "util/fifo.h"

namespace zurid::pgsql {

// Where a connection's decoding stands. A turn is the client's messages and then the server's
// answers to them; each direction is read until its data runs out.
enum class DecoderState : uint8_t {
  Init,                // nothing seen yet
  Reset,               // between turns
  RequestProcessing,   // reading the client's messages
  RequestProcessed,    // the client's data of this turn is read
  ResponseProcessing,  // reading the server's answers
  ResponseProcessed,   // the server's data of this turn is read
  Terminated,          // the client said goodbye
  Corrupted,           // nothing more is decoded until the next turn
  Encrypted,           // the session went to TLS: nothing more is decoded
};
// The state's name in the decoder's log lines.
std::string_view StateName(DecoderState s);

class PostgreSQLConnectionState {
 public:
  PostgreSQLConnectionState(EventSink* events, std::shared_ptr<const DecoderSettings> settings);
  // The statement cache names the connection by a reference to its origin: never copied.
  PostgreSQLConnectionState(const PostgreSQLConnectionState&) = delete;
  PostgreSQLConnectionState& operator=(const PostgreSQLConnectionState&) = delete;

  // Handler interface. A null reader means the direction has no more data to give.
  bool OnRequest(util::Time ts, MsgStream* reader);
  bool OnResponse(util::Time ts, MsgStream* reader);
  void OnReset();
  void OnClear();

  // ---- What the message handlers read and change ----
  Session& session() { return session_; }
  const Session& session() const { return session_; }
  StatementCache& statements() { return statements_; }
  const StatementCache& statements() const { return statements_; }
  PendingCommands& commands() { return commands_; }
  const PendingCommands& commands() const { return commands_; }

  const DecoderSettings& settings() const { return *settings_; }
  // The connection's client address as the log lines name it.
  const std::string& origin() const { return origin_; }
  DecoderState state() const { return state_; }
  bool isCorrupted() const { return state_ == DecoderState::Corrupted; }
  // Only the first bytes of the message being handled are here (a message too large to
  // hold): handlers read what they can of it.
  bool bodyIsPrefix() const { return truncatedLength_ != 0; }
  // Where the client's incomplete message begins in the data kept for it (tests).
  StreamOffset requestOffset() const { return requestOffset_; }
  // The message of the last corruption (for diagnostics and tests).
  const std::string& lastError() const { return lastError_; }

  // ---- State transitions the handlers cause ----
  // Marks the connection corrupt: nothing more is decoded until the next turn. The debug line
  // names the handler that called it. Returns false, for handlers that return it.
  bool setCorrupted(std::span<const uint8_t> payload, std::string_view errmsg,
                    std::source_location where = std::source_location::current());
  // setCorrupted with "lost sync: no pending, expected <expected>" or "lost sync: expected
  // <expected> and got <first pending command>".
  bool lostSync(std::string_view expected, std::source_location where = std::source_location::current());
  // The client ends the session: the connection is cleared once this message is handled.
  void clientTerminated() { state_ = DecoderState::Terminated; }

  // ---- Pending commands, with their callbacks ----
  // A new simple-protocol command: the one waiting (if any) is superseded (or, with none
  // given, abandoned) and its event sent as it stands.
  void setPending_simple(std::optional<RunningCommand> cmd);
  void addPending_extended(RunningCommand&& cmd);
  // The same for a statement's command, made in place; the caller fills in its query state.
  QueryState& addPendingQuery_extended(PostgreSQLMsgType key, ErrorCallback err, CompletionCallback done);
  void setPendingOverwrite_simple(std::optional<RunningCommand> cmd);
  // A simple query's command, made where it waits (queued behind earlier queries of a
  // pipelining client, or in place of what was pending); the caller fills in its state, valid
  // until the next command is added.
  QueryState& addPendingQuery_simple(ErrorCallback err, CompletionCallback done);
  void removeFirstPending() { commands_.removeFirst(); }
  // Forgets every pending command (no callbacks) and leaves the extended protocol.
  void discardPendingAndSetSimpleProtocol();
  void weCannotBeInExtProtocol_discard();
  void weMustBeInExtProtocol_discard();
  bool firstPendingIs(PostgreSQLMsgType key) const { return commands_.firstIs(key); }

  // ---- The extended protocol's requests and answers, block by block ----
  // Records a request the server will answer; false (and the connection corrupt) when more are
  // in flight than any real pipeline keeps.
  bool expectAnswer(PostgreSQLMsgType request) {
    if (!commands_.roomForRequest()) [[unlikely]]
      return giveUpInFlight();
    commands_.requestSent(request);
    return true;
  }
  // The answer to the oldest request in flight, if that request is `request`.
  bool answered(PostgreSQLMsgType request) {
    const auto& requests = commands_.requests();
    if (requests.empty() || requests.front() != request) return answeredLate(request);
    requestAnswered();
    commands_.leaveExtendedIfIdle();
    return true;
  }
  // The client sends data of a COPY ... FROM STDIN.
  void copyFromClient();
  // An ErrorResponse while extended requests are in flight; false: not ours to handle.
  bool extendedError(std::string_view code, std::string_view severity, std::string_view message);
  // ReadyForQuery while extended requests are in flight: ends the block of the oldest Sync.
  void extendedReadyForQuery();
  // Drops the oldest pending command unsent (the server skipped it), undoing what it defined.
  void dropFirstPending();

  // ---- Events ----
  void sendEvent();
  void sendQueryEventOneshot(const std::shared_ptr<QueryEvent>& evt);
  int sendOlderEvents(util::Time ts);
  std::shared_ptr<QueryEvent> newEvent() const;  // connection attributes filled in

  // The login under way ended without success: reported once to the login events queue.
  void endLogin(uint8_t loginEvent);

 private:
  // ---- Pending commands ----
  // The simple protocol's waiting command ends for `why` (its event sent as it stands) and
  // everything pending is dropped.
  void endPending_simple(CommandEnd why);
  // A pipelining client has more queries waiting than any real one keeps: the oldest is
  // reported unanswered.
  void makeRoomInQueue_simple();

  // ---- Turns ----
  void resetConnection();
  void clearConnection();
  // The first data of a connection seen.
  void connectionSeen(util::Time ts);
  void readingRequest() { state_ = DecoderState::RequestProcessing; }
  void readingResponse() { state_ = DecoderState::ResponseProcessing; }
  // The data of the direction being read ran out: that direction is done for this turn.
  void directionRead();
  void turnEnded();
  void sessionEncrypted() { state_ = DecoderState::Encrypted; }
  void corrupted() { state_ = DecoderState::Corrupted; }

  bool processLoop(MsgStream& reader, std::string_view loghdr, PostgreSQLMsgType msgTypeOffset,
                   StreamOffset& resume);
  // One framed message through the table: length bounds, protocol mode, handler.
  void dispatch(const Frame& f, PostgreSQLMsgType key, std::string_view loghdr, int msgnr, int& rowMsgCount);
  bool giveUpInFlight();
  // While a message too large to hold is read through: its type, its body length, the bytes
  // of it still to come, and the first bytes of it, kept. One per direction.
  struct StreamedMessage {
    bool active = false;
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t remaining = 0;
    std::vector<uint8_t> prefix;
  };
  // Reads on through a message too large to hold; true when it is complete and was handled.
  bool readStreamed(MsgStream& reader, StreamedMessage& s, std::string_view loghdr,
                    PostgreSQLMsgType msgTypeOffset, int msgnr, int& rowMsgCount);
  bool startStreamed(MsgStream& reader, StreamedMessage& s, PostgreSQLMsgType msgTypeOffset);
  bool answeredLate(PostgreSQLMsgType request);
  // The oldest request in flight leaves: answered (what it changed stays), or failed or
  // skipped by the server (what a Bind or a Close changed is undone).
  void requestAnswered();
  void requestRefused();
  void logPendingChange(std::string_view loghdr, int msgnr, std::size_t cntBefore,
                        PostgreSQLMsgType lastBefore);
  bool markCorrupted(std::string_view fn, std::span<const uint8_t> payload, std::string_view errmsg);
  void finishAndPut(const std::shared_ptr<QueryEvent>& evt);
  void putEvent(std::shared_ptr<QueryEvent> evt);

  EventSink* events_ = nullptr;
  std::shared_ptr<const DecoderSettings> settings_;
  DecoderState state_ = DecoderState::Init;
  std::string origin_;
  util::Time connectionTs_{};
  // When the current turn's data of each direction was last seen: the capture's own clock,
  // which is what events are stamped and timed by.
  util::Time onRequestFinishTs_{}, onResponseFinishTs_{};
  // Where each direction's incomplete message begins in the data kept for it: the client may
  // still be sending (a pipeline) while the server answers.
  StreamOffset requestOffset_{}, responseOffset_{};
  StreamedMessage streamedRequest_, streamedResponse_;
  // The body length of the message being handled when its body was cut to a prefix; 0 when
  // the body is whole.
  uint32_t truncatedLength_ = 0;

  Session session_;
  StatementCache statements_;
  PendingCommands commands_;

  std::vector<uint8_t> body_;  // reused message buffer
  std::string lastError_;
  bool reportedPendingCap_ = false;
  bool reportedQueuedCap_ = false;
  bool reportedStreamed_ = false;
};

// The name of a message key as the message table gives it ("FMSG_Query"), or "?".
std::string_view MsgName(PostgreSQLMsgType key);

}  // namespace zurid::pgsql
