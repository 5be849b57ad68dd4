#include "pgsql/message_table.h"

#include "pgsql/handlers.h"

namespace zurid::pgsql {
namespace {

struct Row {
  PostgreSQLMsgType key;
  HandlerType entry;
};

constexpr int32_t kEmpty = -1;
constexpr auto kSimple = ProtocolMode::Simple;
constexpr auto kExtended = ProtocolMode::Extended;
constexpr auto kEither = ProtocolMode::Either;

// clang-format off
constexpr Row kRows[] = {
  // | 0 | int32 len | int32 code | ... |      start-up family: no type byte
  {FMSG_MagicStuff,           {request_MagicStuff,       "FMSG_MagicStuff",       4, 0,      kSimple}},
  // | 'p' | int32 len | password or token |
  {FMSG_PasswordMessage,      {request_PasswordMessage,  "FMSG_PasswordMessage",  0, 0,      kSimple}},
  // | 'X' | int32 len=4 |
  {FMSG_Terminate,            {request_Terminate,        "FMSG_Terminate",        0, kEmpty, kSimple}},
  // | 'P' | int32 len | stmt\0 | query\0 | int16 ntypes | int32 oid... |
  {FMSG_Parse,                {request_Parse,            "FMSG_Parse",            4, 0,      kExtended}},
  // | 'S' | int32 len=4 |
  {FMSG_Sync,                 {request_Sync,             "FMSG_Sync",             0, kEmpty, kExtended}},
  // | 'B' | int32 len | portal\0 | stmt\0 | int16 nfmt | fmt... | int16 nval | (int32 len, bytes)... | int16 nrfmt | ... |
  {FMSG_Bind,                 {request_Bind,             "FMSG_Bind",             8, 0,      kExtended}},
  // | 'D' | int32 len | 'S'/'P' | name\0 |
  {FMSG_Describe,             {request_Describe,         "FMSG_Describe",         2, 0,      kExtended}},
  // | 'E' | int32 len | portal\0 | int32 maxrows |
  {FMSG_Execute,              {request_Execute,          "FMSG_Execute",          5, 0,      kExtended}},
  // | 'C' | int32 len | 'S'/'P' | name\0 |
  {FMSG_Close,                {request_Close,            "FMSG_Close",            2, 0,      kExtended}},
  // | 'Q' | int32 len | query\0 |
  {FMSG_Query,                {request_Query,            "FMSG_Query",            1, 0,      kSimple}},
  // A COPY runs in either protocol: through Parse/Bind/Execute its messages belong to the Execute.
  // | 'd' | int32 len | data |
  {FMSG_CopyData,             {request_CopyData,         "FMSG_CopyData",         0, 0,      kEither}},
  // | 'c' | int32 len |
  {FMSG_CopyDone,             {request_CopyDone,         "FMSG_CopyDone",         0, 0,      kEither}},
  // | 'f' | int32 len | message\0 |
  {FMSG_CopyFail,             {request_CopyFail,         "FMSG_CopyFail",         1, 0,      kEither}},
  // | 'H' | int32 len=4 |
  {FMSG_Flush,                {request_Flush,            "FMSG_Flush",            0, kEmpty, kEither}},
  // | 'F' | int32 len | int32 oid | int16 nfmt | ... |
  {FMSG_FunctionCall,         {request_FunctionCall,     "FMSG_FunctionCall",    10, 0,      kSimple}},
  // | 'R' | int32 len | int32 code | data |
  {BMSG_AuthenticationRequest, {response_AuthenticationRequest, "BMSG_AuthenticationRequest", 4, 0, kSimple}},
  {BMSG_ParseComplete,        {response_ParseComplete,   "BMSG_ParseComplete",    0, kEmpty, kExtended}},
  {BMSG_BindComplete,         {response_BindComplete,    "BMSG_BindComplete",     0, kEmpty, kExtended}},
  {BMSG_NoData,               {response_NoData,          "BMSG_NoData",           0, kEmpty, kExtended}},
  // | 't' | int32 len | int16 n | int32 oid... |
  {BMSG_ParameterDescription, {nullptr,                  "BMSG_ParameterDescription", 2, 0,  kExtended}},
  {BMSG_CloseComplete,        {response_CloseComplete,   "BMSG_CloseComplete",    0, kEmpty, kExtended}},
  {BMSG_PortalSuspended,      {response_PortalSuspended, "BMSG_PortalSuspended",  0, kEmpty, kExtended}},
  // | 'E' | int32 len | (byte field, value\0)... | 0 |
  {BMSG_ErrorResponse,        {response_ErrorResponse,   "BMSG_ErrorResponse",    7, 0,      kEither}},
  // | 'S' | int32 len | name\0 | value\0 |
  {BMSG_ParameterStatus,      {response_ParameterStatus, "BMSG_ParameterStatus",  2, 0,      kEither}},
  // | 'K' | int32 len=12 | int32 pid | int32 secret |
  {BMSG_BackendKeyData,       {response_BackendKeyData,  "BMSG_BackendKeyData",   8, 8,      kEither}},
  {BMSG_NoticeResponse,       {nullptr,                  "BMSG_NoticeResponse",   1, 0,      kEither}},
  // | 'Z' | int32 len=5 | byte txstatus |
  {BMSG_ReadyForQuery,        {response_ReadyForQuery,   "BMSG_ReadyForQuery",    1, 1,      kEither}},
  // | 'T' | int32 len | int16 n | (name\0, 18 bytes)... |
  {BMSG_RowDescription,       {response_RowDescription,  "BMSG_RowDescription",   2, 0,      kEither}},
  // | 'D' | int32 len | int16 n | (int32 len, bytes)... |
  {BMSG_DataRow,              {response_DataRow,         "BMSG_DataRow",          0, 0,      kEither}},
  {BMSG_EmptyQueryResponse,   {response_EmptyQueryResponse, "BMSG_EmptyQueryResponse", 0, kEmpty, kEither}},
  // | 'C' | int32 len | tag\0 |
  {BMSG_CommandComplete,      {response_CommandComplete, "BMSG_CommandComplete",  2, 0,      kEither}},
  {BMSG_CopyOutResponse,      {nullptr,                  "BMSG_CopyOutResponse",  0, 0,      kEither}},
  {BMSG_CopyData,             {response_CopyData,        "BMSG_CopyData",         0, 0,      kEither}},
  {BMSG_CopyDone,             {nullptr,                  "BMSG_CopyDone",         0, kEmpty, kEither}},
  {BMSG_CopyInResponse,       {nullptr,                  "BMSG_CopyInResponse",   0, 0,      kEither}},
  {BMSG_FunctionCallResponse, {response_FunctionCallResponse, "BMSG_FunctionCallResponse", 0, 0, kSimple}},
  // | 'A' | int32 len | int32 pid | channel\0 | payload\0 |
  {BMSG_NotificationResponse, {response_NotificationResponse, "BMSG_NotificationResponse", 7, 0, kEither}},
};
// clang-format on

constexpr std::array<HandlerType, kMsgKeyCount> buildHandlerMap() {
  std::array<HandlerType, kMsgKeyCount> m{};
  for (const Row& r : kRows) m[r.key] = r.entry;
  return m;
}

constexpr std::array<HandlerType, kMsgKeyCount> kHandlerMap = buildHandlerMap();

constexpr bool noDuplicateKeys() {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].key == kRows[j].key) return false;
  return true;
}
static_assert(noDuplicateKeys());
static_assert(std::size(kRows) == 37);

}  // namespace

const HandlerType& LookupHandler(PostgreSQLMsgType key) {
  static constexpr HandlerType kNone{};
  return key < kMsgKeyCount ? kHandlerMap[key] : kNone;
}

std::string_view MsgName(PostgreSQLMsgType key) {
  const HandlerType& h = LookupHandler(key);
  return h.known() ? h.name : std::string_view("?");
}

}  // namespace zurid::pgsql
