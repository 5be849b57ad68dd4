// Session start-up, authentication and the session messages that carry facts kept for the rest
// of the connection (server version, backend process id).
#include <charconv>

#include "pgsql/cursor.h"
#include "pgsql/decoder_log.h"
#include "pgsql/handlers.h"
#include "pgsql/message_table.h"
#include "util/strings.h"

namespace zurid::pgsql {
namespace {

constexpr uint32_t kProtocol30 = 196608;           // 0x00030000
constexpr uint32_t kSSLRequestCode = 80877103;     // 0x04D2162F
constexpr uint32_t kCancelRequestCode = 80877102;  // 0x04D2162E

RunningCommand startupCommand(PendingStartupMessage rec) {
  RunningCommand cmd;
  cmd.command = FMSG_MagicStuff;
  cmd.errorCallback = request_StartupMessage_ErrorCallback;
  cmd.setParams(std::move(rec));
  return cmd;
}

// | 0 | int32 len | int32 196608 | (name\0 value\0)... | 0 |
void startupMessage(PostgreSQLConnectionState& st, Body rest) {
  if (rest.size() < 8 || rest[0] == 0 || rest[rest.size() - 1] != 0 || rest[rest.size() - 2] != 0) {
    st.setCorrupted(rest, "StartupMessage invalid params: len or terminators");
    return;
  }
  std::string_view params = AsText(rest.first(rest.size() - 2));
  const std::vector<std::string_view> parts = util::Split(params, std::string_view("\0", 1));
  if (parts.size() % 2 != 0) {
    st.setCorrupted(rest, "StartupMessage invalid params: odd");
    return;
  }
  PendingStartupMessage rec;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i] == "user") rec.user = parts[i + 1];
    if (parts[i] == "database") rec.database = parts[i + 1];
  }
  if (rec.user.empty()) {
    st.setCorrupted(rest, "REQ StartupMessage invalid params: no user");
    return;
  }
  if (rec.database.empty()) rec.database = rec.user;
  debugf(st.origin(), "REQ AUTH REQUEST user={} db={}", rec.user, rec.database);
  st.session().loginStarted();
  st.setPendingOverwrite_simple(startupCommand(std::move(rec)));
}

std::string_view authMethodName(std::size_t len, uint8_t code, std::string_view current) {
  if (len == 4) {
    switch (code) {
      case 2:
        return "KERBEROS_V5";
      case 3:
        return "PLAIN";
      case 6:
        return "SCM";
      case 7:
        return "GSSAPI";
      case 9:
        return "SSPI";
      default:
        return "?";
    }
  }
  if (code == 8) return current == "GSSAPI" ? "GSSAPI" : "SSPI";
  if (len == 8 && code == 5) return "MD5";
  if (len == 6 && code == 4) return "CRYPT";
  return "?";
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string_view trimRightNonDigit(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.substr(0, i);
}

void request_MagicStuff(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto magic = c.readBe32();
  if (!magic) {
    st.setCorrupted(body, "EOM");
    return;
  }
  const uint32_t code = *magic;
  Body rest = c.rest();
  switch (code) {
    case kProtocol30:
      startupMessage(st, rest);
      return;
    case kSSLRequestCode:
      st.session().sslRequested();
      debugf(st.origin(), "REQ AUTH REQUEST SSL");
      return;
    case kCancelRequestCode: {
      // | int32 pid | int32 secret |: the secret key is neither logged nor kept.
      if (rest.size() != 8) {
        st.setCorrupted({}, "CancelRequest invalid len");
        return;
      }
      debugf(st.origin(), "REQ CANCEL REQUEST pid={}", LoadBe32(rest.data()));
      return;
    }
    default:
      debugf(st.origin(), "REQ MAGIC {} {}", code, util::HexPrefix(body, SIZE_MAX, util::HexCase::Upper));
  }
}

void request_PasswordMessage(PostgreSQLConnectionState& st, Body) {
  // The body (password, hash or token) is never logged.
  debugf(st.origin(), "REQ password message");
}

void request_Terminate(PostgreSQLConnectionState& st, Body) {
  debugf(st.origin(), "Client asked to terminate connection");
  st.clientTerminated();
}

// | 'R' | int32 len | int32 code | method data |
void response_AuthenticationRequest(PostgreSQLConnectionState& st, Body body) {
  PendingStartupMessage rec{Session::kUnknownUser, Session::kUnknownDatabase, ""};
  if (st.firstPendingIs(FMSG_MagicStuff)) {
    if (auto* p = st.commands().front().startup()) rec = *p;
  }
  // The method is the low byte of the code word; its length tells the methods apart.
  auto word = Cursor(body).readBe32();
  if (!word) {
    st.setCorrupted(body, "EOM");
    return;
  }
  const auto code = static_cast<uint8_t>(*word & 0xFF);
  if (body.size() == 4 && code == 0) {
    st.session().loggedIn(rec.user, rec.database);
    st.discardPendingAndSetSimpleProtocol();
    st.session().plainSession();
    debugf(st.origin(), "RSP AUTH[{}] REQUEST OK user={} db={}", rec.authMethod, st.session().user(),
           st.session().database());
    return;
  }
  rec.authMethod = std::string(authMethodName(body.size(), code, rec.authMethod));
  debugf(st.origin(), "RSP AUTH[{}] REQ {{user:{} database:{} authMethod:{}}}", rec.authMethod, rec.user,
         rec.database, rec.authMethod);
  st.setPendingOverwrite_simple(startupCommand(std::move(rec)));
}

bool request_StartupMessage_ErrorCallback(PostgreSQLConnectionState& st, const CommandError&) {
  st.weCannotBeInExtProtocol_discard();
  if (st.firstPendingIs(FMSG_MagicStuff)) {
    if (auto* p = st.commands().front().startup())
      debugf(st.origin(), "StartupMessage error callback: [user={} db={}] rejected by server", p->user,
             p->database);
    return false;
  }
  return st.lostSync("FMSG_MagicStuff");
}

// | 'S' | int32 len | name\0 | value\0 |
void response_ParameterStatus(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto name = c.readCString();
  if (!name || body.size() < name->size() + 2) {
    st.setCorrupted(body, "unexpected EOM");
    return;
  }
  auto value = c.readCString();
  if (!value) {
    st.setCorrupted(body, "unexpected EOM");
    return;
  }
  if (*name != "server_version") {
    debugf(st.origin(), "ParameterStatus {}={}", *name, *value);
    return;
  }
  const std::vector<std::string_view> parts = util::Split(*value, ".");
  // As far as the text reads: a major version alone, or major and minor, still count.
  uint32_t version = st.session().serverVersion();
  [&] {
    if (parts.size() != 2 && parts.size() != 3) return;
    int major = 0, minor = 0, patch = 0;
    if (!parseDecimal(parts[0], major) || major < 6 || major > 99) return;
    version = static_cast<uint32_t>(major) * 1000;
    if (!parseDecimal(trimRightNonDigit(parts[1]), minor) || minor < 0 || minor > 9) return;
    version += static_cast<uint32_t>(minor) * 100;
    if (parts.size() == 3) {
      if (!parseDecimal(trimRightNonDigit(parts[2]), patch) || patch < 0 || patch > 99) return;
      version += static_cast<uint32_t>(patch);
    }
  }();
  st.session().setServerVersion(version);
  debugf(st.origin(), "ParameterStatus {}={} => serverVersion={}", *name, *value, version);
}

// | 'K' | int32 len=12 | int32 pid | int32 secret |: the secret is not read.
void response_BackendKeyData(PostgreSQLConnectionState& st, Body body) {
  Cursor c(body);
  auto pid = c.readBe32();
  if (!pid) {
    st.setCorrupted(body, "EOM");
    return;
  }
  st.session().setBackendPid(*pid);
  debugf(st.origin(), "BackendKeyData PID={}", *pid);
}

}  // namespace zurid::pgsql
