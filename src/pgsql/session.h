#pragma once
// Session: what one connection's start-up established and what it keeps for the rest of the
// connection: whether it went to TLS, the login under way, the user and database every event
// carries, the server's version and the backend's process id.
#include <cstdint>
#include <string>
#include <utility>

namespace zurid::pgsql {

// Where the TLS negotiation of a connection stands.
enum class SslState : uint8_t {
  Unknown,    // nothing seen yet: the first answer may be the one-byte TLS answer
  Requested,  // the client asked for TLS and waits for that one byte
  Refused,    // the server said no, or a plain session is under way: no TLS answer any more
  Accepted,   // the server said yes: the rest is encrypted
};

class Session {
 public:
  // ---- TLS negotiation ----
  SslState ssl() const { return ssl_; }
  void sslRequested() { ssl_ = SslState::Requested; }
  void sslAccepted() { ssl_ = SslState::Accepted; }
  // The server refused TLS, or answered as in a plain session.
  void plainSession() { ssl_ = SslState::Refused; }
  // The next answer of the server may be the single byte that accepts or refuses TLS.
  bool awaitsSslAnswer() const { return ssl_ == SslState::Unknown || ssl_ == SslState::Requested; }

  // ---- Login ----
  // From the client's StartupMessage until the server's first ReadyForQuery: a login under
  // way. An error or the connection's end before that is a login that did not succeed.
  void loginStarted() { loginUnderWay_ = true; }
  bool loginUnderWay() const { return loginUnderWay_; }
  // The login under way, if any, is over (whichever way); true when there was one.
  bool loginEnded() {
    const bool was = loginUnderWay_;
    loginUnderWay_ = false;
    return was;
  }
  // The server accepted the user for the database.
  void loggedIn(std::string user, std::string database) {
    user_ = std::move(user);
    database_ = std::move(database);
  }
  const std::string& user() const { return user_; }
  const std::string& database() const { return database_; }

  // ---- Facts the server tells ----
  uint32_t serverVersion() const { return serverVersion_; }
  void setServerVersion(uint32_t v) { serverVersion_ = v; }
  // A message only a server of at least `v` sends: the version is at least that. True when
  // that raised it.
  bool serverVersionAtLeast(uint32_t v) {
    if (serverVersion_ >= v) return false;
    serverVersion_ = v;
    return true;
  }
  uint32_t backendPid() const { return backendPid_; }
  void setBackendPid(uint32_t pid) { backendPid_ = pid; }

  // The connection ends: a new one on the same handler starts from nothing. The server's
  // version stays, as a guess for the next connection to the same server.
  void clear() {
    user_ = kUnknownUser;
    database_ = kUnknownDatabase;
    backendPid_ = 0;
    ssl_ = SslState::Unknown;
  }

  static constexpr const char* kUnknownUser = "unknown_user";
  static constexpr const char* kUnknownDatabase = "unknown_database";

 private:
  SslState ssl_ = SslState::Unknown;
  bool loginUnderWay_ = false;
  uint32_t serverVersion_ = 0;
  uint32_t backendPid_ = 0;
  std::string user_ = kUnknownUser;
  std::string database_ = kUnknownDatabase;
};

}  // namespace zurid::pgsql
