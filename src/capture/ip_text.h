#pragma once
// Text forms of IP addresses shared by packet endpoints and bind texts, so that both sides of a
// comparison spell an address the same way.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zurid::capture {

// Longest IPv6 text ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") plus a terminator.
inline constexpr size_t kIPv6TextMax = 46;

// Writes the compressed text of a 16-byte address (lower-case hex, no leading zeros, the
// first longest run of two or more zero groups as "::", IPv4-mapped addresses as
// ::ffff:a.b.c.d) into `out` without a terminator; returns the length.
size_t FormatIPv6(const uint8_t* addr16, char* out);
std::string IPv6Text(const uint8_t* addr16);
// Dotted decimal of a 4-byte address.
std::string IPv4Text(const uint8_t* addr4);

}  // namespace zurid::capture
