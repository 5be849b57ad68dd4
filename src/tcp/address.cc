/*
 * Parses address and address-and-port texts into IP values and writes them back in one canonical
 * form. getIPandPort splits the port off and leaves the address to GetIP, which uses inet_pton;
 * GetBindStr formats the result. GetOrResolveBindStr tries that literal path first and asks the
 * system resolver only when it fails. IPv4-mapped IPv6 addresses become 4-byte ones on the way in,
 * so both spellings give the same text.
 */
#include "tcp/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "capture/ip_text.h"
#include "util/strings.h"

namespace zurid::tcp {
namespace {

// ::ffff:0:0/96, the range in which IPv6 carries an IPv4 address in the last four bytes.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::From16(const uint8_t* p) {
  // b starts zeroed, so the 12 bytes an IPv4 address does not use stay zero and the defaulted
  // operator== can compare the whole array.
  IP ip;
  if (std::memcmp(p, kMappedPrefix, 12) == 0) {
    std::memcpy(ip.b.data(), p + 12, 4);
    ip.len = 4;
  } else {
    std::memcpy(ip.b.data(), p, 16);
    ip.len = 16;
  }
  return ip;
}

bool IP::IsUnspecified() const {
  for (size_t i = 0; i < len; i++)
    if (b[i] != 0) return false;
  return len != 0;
}

std::string IP::String() const {
  if (len == 4) return capture::IPv4Text(b.data());
  if (len == 16) return capture::IPv6Text(b.data());
  return "<nil>";
}

std::string TCPAddr::String() const {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // wrap, however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string; longer texts cannot be addresses.
  char buf[64];
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t a[16];
  if (inet_pton(AF_INET, buf, a) == 1) return IP{{a[0], a[1], a[2], a[3]}, 4};
  if (inet_pton(AF_INET6, buf, a) == 1) return IP::From16(a);
  return std::nullopt;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : "";
}

std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool relaxed) {
  // Three characters are enough only for the relaxed short form, as in "0:1".
  if (text.size() < 3 || (text.size() == 3 && !relaxed)) return std::nullopt;
  if (text.front() == '[') {
    auto parts = util::Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return std::nullopt;
    auto port = parsePort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(parts[0]);
    if (!ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  auto parts = util::Split(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto port = parsePort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(parts[0]);
    if (!ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  if (parts.size() == 2 && relaxed && parts[0] == "0" && !parts[1].empty()) {
    // "0:port" is the short form of every address.
    auto port = parsePort(parts[1]);
    if (!port) return std::nullopt;
    return std::pair{IP::V6Unspecified(), *port};
  }
  if (parts.size() > 2) {
    // An IPv6 literal without brackets: the port follows the last colon.
    auto port = parsePort(parts.back());
    if (!port) return std::nullopt;
    // "2001:db8::1:80" gives 2001:db8::1 and port 80; the last group is read as the port even if
    // it was meant as part of the address.
    auto ip = GetIP(text.substr(0, text.rfind(':')));
    if (!ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view text) {
  auto r = getIPandPort(text, true);
  if (!r) return "";
  return TCPAddr{r->first, r->second}.String();
}

std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text) {
  if (text.find_first_of("[] ,@!") != std::string_view::npos) return {"", 0};
  auto parts = util::Split(text, ":");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return {"", 0};
  auto port = parsePort(parts[1]);
  if (!port) return {"", 0};
  return {std::string(parts[0]), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (auto s = GetBindStr(text); !s.empty()) return {s};
  auto [host, port] = splitHostAndPort(text);
  if (host.empty()) return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  // No service is passed: splitHostAndPort has already checked the port, and it is appended to
  // each address below.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(ip.b.data(), &sa->sin_addr, 4);
      ip.len = 4;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IP::From16(reinterpret_cast<const uint8_t*>(&sa->sin6_addr));
    } else {
      continue;
    }
    std::string s = ip.String();
    // Only IPv6 text contains a colon, and it needs brackets to keep the port apart.
    if (s.find(':') != std::string::npos) {
      out.push_back("[" + s + "]:" + std::to_string(port));
    } else {
      out.push_back(s + ":" + std::to_string(port));
    }
  }
  return out;
}

}  // namespace zurid::tcp
