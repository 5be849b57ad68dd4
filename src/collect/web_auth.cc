/*
 * Guards the collector's pages with one shared token. Admit judges a request by its head and
 * either lets it pass, by returning nothing, or answers with the sign-in page. The sign-in POST
 * passes Admit unchecked because its token is in the body; the handler made by Wrap checks it
 * there and hands out a cookie holding the token's SHA-256 in hex. Later requests get in with that
 * cookie or with the token itself as a bearer header.
 */
#include "collect/web_auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string_view>

namespace zurid::collect {
namespace {

constexpr std::string_view kLoginPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>da-zurid-collect: sign in</title></head>"
    "<body><form method=\"post\" action=\"/login\"><p><label>Collector token "
    "<input type=\"password\" name=\"token\" autofocus></label> <button>Sign in</button></p></form>"
    "</body></html>\n";

HttpOut loginPage() { return HttpOut{401, "text/html; charset=utf-8", std::string(kLoginPage), {}}; }

bool equalConstantTime(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `name` in an application/x-www-form-urlencoded body.
std::string formValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    const auto eq = pair.find('=');
    // Without '=', substr(0, npos) is the whole pair, so a bare "token" would equal the name; the
    // second test skips it.
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string out;
    const std::string_view v = pair.substr(eq + 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return {};
}

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view c = header.substr(0, semi);
    header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    const auto eq = c.find('=');
    if (eq != std::string_view::npos && c.substr(0, eq) == name) return c.substr(eq + 1);
  }
  return {};
}

bool isLogin(const HttpIn& in) { return in.method == "POST" && in.target == "/login"; }

}  // namespace

// The digest is taken from token_, as the parameter has been moved from by then; token_ must
// therefore be declared before cookieValue_.
WebAuth::WebAuth(std::string token, bool required)
    : token_(std::move(token)), cookieValue_(sha256Hex(token_)), required_(required) {}

bool WebAuth::tokenMatches(std::string_view given) const { return equalConstantTime(given, token_); }

std::optional<HttpOut> WebAuth::Admit(const HttpIn& head) const {
  if (!required_ || isLogin(head)) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = head.authorization;
  if (auth.starts_with(kBearer) && tokenMatches(auth.substr(kBearer.size()))) return std::nullopt;
  if (equalConstantTime(cookieValue(head.cookie, kCookie), cookieValue_)) return std::nullopt;
  return loginPage();
}

HttpHandler WebAuth::Wrap(HttpHandler pages) const {
  // The handler captures this, so the WebAuth must outlive it and stay at the same address.
  return [this, pages = std::move(pages)](const HttpIn& in) -> HttpOut {
    if (!required_ || !isLogin(in)) return pages(in);
    if (!tokenMatches(formValue(in.body, "token"))) return loginPage();
    // 303 makes the browser fetch "/" with GET instead of repeating the POST.
    HttpOut out{303, "text/plain; charset=utf-8", "signed in\n", {}};
    out.headers.emplace_back("Location", "/");
    out.headers.emplace_back("Set-Cookie",
                             fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, cookieValue_));
    return out;
  };
}

}  // namespace zurid::collect
