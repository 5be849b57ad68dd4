#pragma once
// The message table: one constant array indexed by message key, giving each message its name,
// its handler (absent = validated and skipped), its body-length bounds and its protocol mode.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pgsql/connection_state.h"

namespace zurid::pgsql {

// Frontend keys are the type byte; backend keys are the type byte + 0x100.
enum MsgKey : PostgreSQLMsgType {
  FMSG_MagicStuff = 0x000,
  FMSG_PasswordMessage = 'p',
  FMSG_Terminate = 'X',
  FMSG_Parse = 'P',
  FMSG_Sync = 'S',
  FMSG_Bind = 'B',
  FMSG_Describe = 'D',
  FMSG_Execute = 'E',
  FMSG_Close = 'C',
  FMSG_Query = 'Q',
  FMSG_CopyData = 'd',
  FMSG_CopyDone = 'c',
  FMSG_CopyFail = 'f',
  FMSG_Flush = 'H',
  FMSG_FunctionCall = 'F',
  BMSG_AuthenticationRequest = kBackend + 'R',
  BMSG_ParseComplete = kBackend + '1',
  BMSG_BindComplete = kBackend + '2',
  BMSG_NoData = kBackend + 'n',
  BMSG_ParameterDescription = kBackend + 't',
  BMSG_CloseComplete = kBackend + '3',
  BMSG_PortalSuspended = kBackend + 's',
  BMSG_ErrorResponse = kBackend + 'E',
  BMSG_ParameterStatus = kBackend + 'S',
  BMSG_BackendKeyData = kBackend + 'K',
  BMSG_NoticeResponse = kBackend + 'N',
  BMSG_ReadyForQuery = kBackend + 'Z',
  BMSG_RowDescription = kBackend + 'T',
  BMSG_DataRow = kBackend + 'D',
  BMSG_EmptyQueryResponse = kBackend + 'I',
  BMSG_CommandComplete = kBackend + 'C',
  BMSG_CopyOutResponse = kBackend + 'H',
  BMSG_CopyData = kBackend + 'd',
  BMSG_CopyDone = kBackend + 'c',
  BMSG_CopyInResponse = kBackend + 'G',
  BMSG_FunctionCallResponse = kBackend + 'V',
  BMSG_NotificationResponse = kBackend + 'A',
};

enum class ProtocolMode : uint8_t { Either = 0, Simple = 1, Extended = 2 };

using HandlerFunc = void (*)(PostgreSQLConnectionState&, std::span<const uint8_t>);

struct HandlerType {
  HandlerFunc handler = nullptr;
  std::string_view name;  // empty: no such message
  int32_t minArgLen = 0;
  int32_t maxArgLen = 0;  // 0: unbounded; -1: body must be empty; n > 0: at most n
  ProtocolMode opt = ProtocolMode::Either;

  bool known() const { return !name.empty(); }
  bool lengthOk(std::size_t len) const {
    if (len < static_cast<std::size_t>(minArgLen)) return false;
    if (maxArgLen > 0) return len <= static_cast<std::size_t>(maxArgLen);
    if (maxArgLen < 0) return len == 0;
    return true;
  }
};

inline constexpr std::size_t kMsgKeyCount = 0x200;

// The table entry of a key; an entry with an empty name when the key is not in the table.
const HandlerType& LookupHandler(PostgreSQLMsgType key);

}  // namespace zurid::pgsql
