#pragma once
// Stands in for the service's API: the requests the agent makes, answered as the service
// would, with what matters handed to the writer. Transport-free: the HTTPS server passes each
// request in and writes the reply out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collect/collector.h"

namespace zurid::collect {

struct ApiRequest {
  std::string method;  // "PUT", ...
  std::string target;  // path and query, e.g. "/api/v2/queries"
  std::string authorization;
  std::string contentEncoding;
  std::string body;
};

struct ApiReply {
  int status = 200;
  std::string body;  // JSON
};

class ApiRoutes {
 public:
  // token: the bearer token the agent must present. uint32 clock for the arrival time.
  ApiRoutes(std::string token, Writer& writer, BadInput& bad)
      : token_(std::move(token)), writer_(writer), bad_(bad) {}
  ApiReply Handle(const ApiRequest& req);

  // Whether a request with this head may go on to its body: it carries the token (the
  // unauthenticated ping needs none). Checked before the body is read.
  bool Admits(std::string_view method, std::string_view target, const std::string& authorization) const;

  // The largest body a route takes, compressed or not: 16 MiB for digest registration (a batch
  // of 500 digests of up to 2048 bytes, each escaped up to six times over in JSON, is about
  // 6 MiB), 8 MiB for a list of samples, 32 MiB for a profile (base64), 1 MiB for the rest.
  static std::size_t BodyLimit(std::string_view method, std::string_view target);

 private:
  bool authorized(const std::string& header) const;
  std::string token_;
  Writer& writer_;
  BadInput& bad_;
};

}  // namespace zurid::collect
