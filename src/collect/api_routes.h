#pragma once
// Stands in for the service's API: the requests the agent makes, answered as the service
// would, with what matters handed to the writer. Transport-free: the HTTPS server passes each
// request in and writes the reply out.
#include <cstdint>
#include <string>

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

 private:
  bool authorized(const std::string& header) const;
  std::string token_;
  Writer& writer_;
  BadInput& bad_;
};

}  // namespace zurid::collect
