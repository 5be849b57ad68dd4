#pragma once
// The message handlers, named by direction and message. Each takes the connection state and
// the message body (the bytes after the length word) and reports a malformed body through
// setCorrupted.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "pgsql/connection_state.h"

namespace zurid::pgsql {

using Body = std::span<const uint8_t>;

// Session start-up and authentication.
void request_MagicStuff(PostgreSQLConnectionState& st, Body body);
void request_PasswordMessage(PostgreSQLConnectionState& st, Body body);
void request_Terminate(PostgreSQLConnectionState& st, Body body);
void response_AuthenticationRequest(PostgreSQLConnectionState& st, Body body);
void response_ParameterStatus(PostgreSQLConnectionState& st, Body body);
void response_BackendKeyData(PostgreSQLConnectionState& st, Body body);
bool request_StartupMessage_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e);
std::string_view trimRightNonDigit(std::string_view s);

// Simple query protocol.
void request_Query(PostgreSQLConnectionState& st, Body body);
void request_FunctionCall(PostgreSQLConnectionState& st, Body body);
void request_CopyData(PostgreSQLConnectionState& st, Body body);
void request_CopyDone(PostgreSQLConnectionState& st, Body body);
void request_CopyFail(PostgreSQLConnectionState& st, Body body);
void request_Flush(PostgreSQLConnectionState& st, Body body);
void response_CommandComplete(PostgreSQLConnectionState& st, Body body);
void response_EmptyQueryResponse(PostgreSQLConnectionState& st, Body body);
void response_RowDescription(PostgreSQLConnectionState& st, Body body);
void response_DataRow(PostgreSQLConnectionState& st, Body body);
void response_CopyData(PostgreSQLConnectionState& st, Body body);
void response_ReadyForQuery(PostgreSQLConnectionState& st, Body body);
void response_ErrorResponse(PostgreSQLConnectionState& st, Body body);
void response_FunctionCallResponse(PostgreSQLConnectionState& st, Body body);
void response_NotificationResponse(PostgreSQLConnectionState& st, Body body);
void request_Query_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status);
bool request_Query_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e);
bool request_FunctionCall_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e);
void request_FunctionCall_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status);

// Extended query protocol.
void request_Parse(PostgreSQLConnectionState& st, Body body);
void request_Bind(PostgreSQLConnectionState& st, Body body);
void request_Execute(PostgreSQLConnectionState& st, Body body);
void request_Close(PostgreSQLConnectionState& st, Body body);
void request_Describe(PostgreSQLConnectionState& st, Body body);
void request_Sync(PostgreSQLConnectionState& st, Body body);
void response_BindComplete(PostgreSQLConnectionState& st, Body body);
void response_CloseComplete(PostgreSQLConnectionState& st, Body body);
void response_NoData(PostgreSQLConnectionState& st, Body body);
void response_ParseComplete(PostgreSQLConnectionState& st, Body body);
void response_PortalSuspended(PostgreSQLConnectionState& st, Body body);
bool request_Parse_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e);
void request_Parse_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status);
bool request_Execute_ErrorCallback(PostgreSQLConnectionState& st, const CommandError& e);
void request_Execute_SuccessCallback(PostgreSQLConnectionState& st, std::string_view status);

// The query id of executions whose statement text was never seen.
uint64_t UNKNOWN_PREPSTMT_QUERYID();

// Lazily rebuilt text of one portal's execution: the statement text with its placeholders
// replaced by the bound text values, single-quoted. Built at most once, under a process-wide
// lock, on whichever thread first asks an event for its text.
class PrepStmtRebuilder final : public TextProducer {
 public:
  PrepStmtRebuilder(std::shared_ptr<PrepStmtInfo> stmt, std::span<const uint8_t> values,
                    uint16_t cntParamValues);
  const std::string& String() override;
  const std::string* IfBuilt() const override {
    return built_.load(std::memory_order_acquire) ? &text_ : nullptr;
  }
  // The statement the values go into, when it turns out to be another one (a pipelined Parse
  // that the server failed); no effect once the text is built.
  void Rebind(std::shared_ptr<PrepStmtInfo> stmt);

 private:
  std::string build();
  std::span<const uint8_t> values() const {
    return heap_.empty() ? std::span<const uint8_t>(inline_.data(), size_) : std::span<const uint8_t>(heap_);
  }
  std::shared_ptr<PrepStmtInfo> prepStmt_;  // absent once built
  // The Bind body from its value count on: held inline when short (the usual few small
  // values), so a Bind costs one allocation, not two.
  std::array<uint8_t, 48> inline_;
  std::vector<uint8_t> heap_;
  uint32_t size_ = 0;
  int32_t minLength_ = 4;
  uint16_t cntParamValues_;
  std::atomic<bool> built_{false};  // text_ is final; set under the rebuild lock
  std::string text_;
};

}  // namespace zurid::pgsql
