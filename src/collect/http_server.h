#pragma once
// A small HTTP/1.1 server (optionally over TLS) for the collector's two listeners: the API the
// agent calls and the web page. One event loop accepts connections, makes the TLS handshakes
// and reads requests; complete requests go to a small fixed pool of workers, so an idle or slow
// client costs a socket and a few kilobytes, never a thread. Every stage has a time-out; a
// request's head is judged (token, size) before any of its body is read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zurid::collect {

struct HttpIn {
  std::string method, target, authorization, contentEncoding, body;
  std::string cookie;
  std::optional<uint64_t> contentLength;  // as announced; absent for a chunked body
};
struct HttpOut {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers (Set-Cookie, Location)
};
using HttpHandler = std::function<HttpOut(const HttpIn&)>;

// What a listener decides from a request's head, before reading its body. `admit` answers in
// place of the handler (a 401, say) or lets the request go on; `bodyLimit` caps the body (a
// larger one gets 413 unread). Either may be empty: everything admitted, 1 MiB.
struct HttpGate {
  std::function<std::optional<HttpOut>(const HttpIn& head)> admit;
  std::function<std::size_t(const HttpIn& head)> bodyLimit;
};

struct TlsFiles {
  std::string certFile, keyFile;
};

// How long each stage of a connection may take.
struct HttpTimeouts {
  std::chrono::seconds handshake{10};
  std::chrono::seconds header{20};  // from the connection, or the end of the previous answer, to a whole head
  std::chrono::seconds body{60};
  std::chrono::seconds write{60};
};

class HttpServer {
 public:
  using Timeouts = HttpTimeouts;
  struct Impl;
  static constexpr int kMaxConnections = 1000;  // beyond this, new connections are closed at once
  static constexpr int kWorkers = 4;
  static constexpr std::size_t kDefaultBodyLimit = std::size_t(1) << 20;
  static constexpr std::size_t kHeaderLimit = 16 << 10;

  // Binds "host:port" (port 0: any free one); TLS when tls is given.
  static util::Result<std::unique_ptr<HttpServer>> Listen(const std::string& address, const TlsFiles* tls,
                                                          HttpHandler handler, HttpGate gate = {},
                                                          HttpTimeouts timeouts = HttpTimeouts());
  ~HttpServer();
  int Port() const;
  void Start();
  // Stops accepting, ends every connection and waits for the requests being handled.
  void Stop();

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a listening address stays on this machine (127.0.0.0/8, ::1, localhost).
bool IsLoopbackAddress(const std::string& address);

}  // namespace zurid::collect
