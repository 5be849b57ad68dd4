#pragma once
// The web page behind the collector's token when it listens beyond loopback. A browser signs in
// once through a small form (POST /login) and then carries a cookie holding a digest of the
// token (HttpOnly, SameSite=Strict); scripts may send "Authorization: Bearer <token>" instead.
// Judged on the request's head, before its body is read.
#include <optional>
#include <string>

#include "collect/http_server.h"

namespace zurid::collect {

class WebAuth {
 public:
  // required: false on loopback, where every request passes.
  WebAuth(std::string token, bool required);

  // Nothing when the request may go on (signed in, a bearer token, or the sign-in form being
  // posted); otherwise the sign-in page with status 401.
  std::optional<HttpOut> Admit(const HttpIn& head) const;

  // Wraps the page's handler: answers POST /login (a redirect to / with the cookie, or the
  // sign-in page again), passes everything else on.
  HttpHandler Wrap(HttpHandler pages) const;

  static constexpr const char* kCookie = "zurid_session";
  static constexpr std::size_t kLoginBodyLimit = 4096;

 private:
  bool tokenMatches(std::string_view given) const;
  std::string token_;
  std::string cookieValue_;  // hex SHA-256 of the token
  bool required_;
};

}  // namespace zurid::collect
