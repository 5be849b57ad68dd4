#pragma once
// A small HTTP/1.1 server (optionally over TLS) for the collector's two listeners: the API the
// agent calls and the web page. One task per connection, at most kMaxConnections at a time.
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace zurid::collect {

struct HttpIn {
  std::string method, target, authorization, contentEncoding, body;
};
struct HttpOut {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};
using HttpHandler = std::function<HttpOut(const HttpIn&)>;

struct TlsFiles {
  std::string certFile, keyFile;
};

class HttpServer {
 public:
  static constexpr int kMaxConnections = 64;
  // Binds "host:port" (port 0: any free one); TLS when tls is given.
  static util::Result<std::unique_ptr<HttpServer>> Listen(const std::string& address, const TlsFiles* tls,
                                                          HttpHandler handler);
  ~HttpServer();
  int Port() const;
  void Start();
  // Stops accepting, ends every connection and waits for their tasks.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zurid::collect
