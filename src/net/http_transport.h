#pragma once
// The process-wide HTTP/1.1 transport for the API: connections are dialed by our own dialers
// (direct, SOCKS5, per-host bypass) or through an HTTP proxy (absolute-form requests for http,
// CONNECT tunnels for https), wrapped in TLS with SNI and host-name verification, and kept
// idle for reuse. One round trip runs within the caller's deadline; the TLS handshake and the
// wait for the response header have their own limits.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/dial.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...
  Url url;
  HeaderList headers;
  std::optional<std::string> body;  // absent: no body at all
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  HeaderList headers;
  std::string body;

  // The first value of a header (names compare without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
};

// Returns the proxy for a request's URL, or nothing for a direct connection.
using ProxyFunc = std::function<std::optional<Url>(const Url&)>;

struct TransportOptions {
  std::shared_ptr<const Dialer> dialer;  // Direct() when empty
  ProxyFunc proxy;                       // none: no HTTP proxy
  util::Duration tlsHandshakeTimeout = std::chrono::seconds(20);
  util::Duration responseHeaderTimeout = std::chrono::seconds(60);
  util::Duration idleConnTimeout = std::chrono::seconds(90);
  size_t maxIdlePerHost = 2;
  // PEM text of the trusted roots; empty: the system's (OpenSSL default paths, which follow
  // SSL_CERT_FILE and SSL_CERT_DIR).
  std::string_view rootsPEM;
  // A PEM file of trusted roots (a private CA), read when the transport is made; when set, it
  // is trusted in place of rootsPEM and the system's.
  std::string caFile;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its whole response, within `deadline`. An idle connection that turns out
  // to have been closed by the peer is replaced once, before anything of the response arrived.
  util::Result<HttpResponse> RoundTrip(const HttpRequest& req, util::Time deadline);

  // Drops every idle connection.
  void CloseIdleConnections();

  // Closes the transport: round trips under way fail within a tenth of a second (once their
  // connection is made), later ones at once. Shutdown uses it so that no task waits out an API
  // that does not answer.
  void Cancel();

  // Number of connections dialed so far (tests check reuse with it).
  size_t Dials() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Number of certificates that parse in a PEM text.
size_t CountPEMCertificates(std::string_view pem);

// "Basic <base64(user:password)>".
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace zurid::net
