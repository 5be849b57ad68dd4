#pragma once
// Address and bind texts: canonical "a.b.c.d:port" / "[v6]:port" forms of address-and-port
// texts, and resolution of "host:port" texts into such forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zurid::tcp {

// An IP address in its 4-byte form (IPv4, also when written IPv4-mapped) or its 16-byte form.
struct IP {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;  // 4 or 16

  static IP V4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) { return IP{{a, b1, c, d}, 4}; }
  static IP V6Unspecified() { return IP{{}, 16}; }
  static IP From16(const uint8_t* p);  // reduces an IPv4-mapped address to its 4-byte form

  bool Is4() const { return len == 4; }
  bool IsUnspecified() const;
  // Dotted decimal, or the compressed IPv6 text.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// IP and port, written like a canonical bind text.
struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;
  bool operator==(const TCPAddr&) const = default;
};

std::optional<IP> GetIP(std::string_view text);
std::string GetIPStr(std::string_view text);
std::string GetBindStr(std::string_view text);
// A canonical text for an address literal (no lookup), otherwise one per address the system
// resolver returns for the host name; empty when nothing fits. Blocks while resolving.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Exposed for tests.
std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool relaxed);
std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text);
// A decimal number from 0 to 65535 (leading zeros allowed, nothing else).
std::optional<uint16_t> parsePort(std::string_view s);

}  // namespace zurid::tcp
