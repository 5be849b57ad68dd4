/*
 * Turns a configured list of server endpoints into concrete IP-and-port pairs on one capture
 * device. ParseBindings takes off the namespace wrapper and brings each entry into canonical form;
 * the joined entries then go to DenormalizeBindings, which reads the device's addresses, lets
 * expandBind match each entry against them, and sorts the result. computeCurrentBindings runs this
 * whole chain for several devices and packs the outcome into one text that can be compared between
 * calls. Host names are looked up on the way, so these calls can block.
 */
#include "tcp/bindings.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "log/log.h"
#include "tcp/devices.h"
#include "util/strings.h"

namespace zurid::tcp {
namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A list as the log shows it: "[a b c]".
std::string listText(const std::vector<std::string>& v) {
  std::string out(1, '[');
  out += join(v, " ");
  out += ']';
  return out;
}

}  // namespace

std::string Bindings::GetBinds() const { return join(bind_, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// Relies on canonical texts, where only IPv6 endpoints start with a bracket; "0:80" counts too,
// since GetBindStr writes it as "[::]:80".
bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& s) { return !s.empty() && s[0] == '['; });
}

std::string GetBinds(const std::optional<Bindings>& b) { return b ? b->GetBinds() : ""; }
std::string String(const std::optional<Bindings>& b) { return b ? b->String() : ""; }
bool RequiresIPv6(const std::optional<Bindings>& b) { return b && b->RequiresIPv6(); }

// All or nothing: one bad entry empties the whole result, which ParseBindings reports as none, so
// a caller never gets a partial list.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& binds, bool resolve) {
  std::vector<std::string> out;
  for (const auto& b : binds) {
    if (!resolve) {
      std::string s = GetBindStr(b);
      if (s.empty()) return {};
      out.push_back(std::move(s));
    } else {
      auto all = GetOrResolveBindStr(b);
      if (all.empty()) return {};
      out.insert(out.end(), all.begin(), all.end());
    }
  }
  // The resolver may return addresses in a different order each time; sorting gives equal address
  // sets the same text, and Bindings::Equal compares texts. Without resolve the order of the input
  // stays.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view b, bool resolve) {
  std::string ns;
  std::string list(b);
  if (b.find('@') != std::string_view::npos) {
    // For "ns@(a:1,b:2)" the parts are "ns" and "a:1,b:2)", and the closing parenthesis is cut off
    // below. An "@" without "(" gives a single part and is refused, as is the empty list in
    // "ns@()".
    auto parts = util::Split(b, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')')
      return std::nullopt;
    ns = parts[0];
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  auto pieces = util::Split(list, ",");
  auto binds = sanitizedBinds(std::vector<std::string>(pieces.begin(), pieces.end()), resolve);
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(ns));
}

bool SetupNetNamespace(const std::optional<Bindings>& b) { return !b || b->GetNamespace().empty(); }

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

// Splits host from port, then tries the host as a literal before asking the resolver, which may
// block. Unlike getIPandPort it accepts an empty host and host names, and it refuses IPv6 without
// brackets.
util::Result<TCPAddr> resolveTCPAddr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto end = text.find(']');
    if (end == std::string_view::npos)
      return util::Fail(fmt::format("address {}: missing ']' in address", text));
    if (end + 1 >= text.size() || text[end + 1] != ':')
      return util::Fail(fmt::format("address {}: missing port in address", text));
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return util::Fail(fmt::format("address {}: missing port in address", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return util::Fail(fmt::format("address {}: too many colons in address", text));
  }
  auto p = parsePort(port);
  if (!p) return util::Fail(fmt::format("address {}: invalid port", text));
  // ":80" means the IPv4 wildcard, which expandBind later spreads over the device's IPv4
  // addresses.
  if (host.empty()) return TCPAddr{IP::V4(0, 0, 0, 0), *p};
  // GetIP strips a pair of brackets by itself, so stray ones are refused here before it sees them.
  if (host.find_first_of("[]") == std::string_view::npos) {
    if (auto ip = GetIP(host)) return TCPAddr{*ip, *p};
  } else {
    return util::Fail(fmt::format("address {}: unexpected bracket in address", text));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0)
    return util::Fail(fmt::format("lookup {}: {}", h, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::optional<IP> first, firstV4;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      ip.len = 4;
      std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip = IP::From16(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr);
    } else {
      continue;
    }
    if (!first) first = ip;
    if (ip.Is4() && !firstV4) firstV4 = ip;
  }
  if (firstV4) return TCPAddr{*firstV4, *p};
  if (first) return TCPAddr{*first, *p};
  return util::Fail(fmt::format("lookup {}: no such host", h));
}

namespace {

// The log lines of one bindings computation, left out when the caller asked for quiet (the
// minute-by-minute watchdog).
struct BindingsLog {
  bool quiet;
  template <class... Args>
  void f(int level, log::FormatLoc<Args...> text, Args&&... args) const {
    if (!quiet) log::Writef(level, text, std::forward<Args>(args)...);
  }
  template <class... R>
  void plain(int level, const log::Operand& first, const R&... rest) const {
    if (!quiet) log::Write(level, first, rest...);
  }
  template <class... R>
  void ln(int level, const log::Operand& first, const R&... rest) const {
    if (!quiet) log::Writeln(level, first, rest...);
  }
};

// The device's addresses as text ("ip" or "ip/prefix"); none when it has none to offer.
std::optional<std::vector<std::string>> deviceAddresses(const std::string& device, const BindingsLog& say) {
  if (device == kTestDevice) {
    std::vector<std::string> addrs{"127.0.0.1", "::1"};
    say.f(log::INFO, "testing device addr: {}", listText(addrs));
    return addrs;
  }
  auto ifaces = ListInterfaces();
  if (device == kAnyDevice) {
    std::vector<std::string> addrs;
    if (ifaces) {
      // An interface whose addresses could not be read is passed over; the result is none only if
      // no address is left at all.
      for (const auto& i : *ifaces)
        if (i.addrErr.empty()) addrs.insert(addrs.end(), i.addrs.begin(), i.addrs.end());
    }
    if (!ifaces || addrs.empty()) {
      say.ln(log::WARN, "error retrieving all addresses", ifaces ? std::string("<nil>") : ifaces.error().msg);
      return std::nullopt;
    }
    say.f(log::INFO, "all addresses: {}", listText(addrs));
    return addrs;
  }
  // Points into ifaces, which must live until the addresses are copied into the return value.
  const NetInterface* found = nullptr;
  if (ifaces) {
    for (const auto& i : *ifaces)
      if (i.name == device) {
        found = &i;
        break;
      }
  }
  if (found == nullptr) {
    say.f(log::INFO, "no iface matches {}", device);
    return std::nullopt;
  }
  if (!found->addrErr.empty() || found->addrs.empty()) {
    say.f(log::INFO, "iface {} has no addr", device);
    return std::nullopt;
  }
  say.f(log::INFO, "iface {} has addr: {}", device, listText(found->addrs));
  return found->addrs;
}

// The parsed addresses with the families they allow; expandBind uses the flags to drop a bind the
// device cannot serve before it looks at single addresses.
struct IfaceAddrs {
  struct AddrEntry {
    std::string text;
    IP ip;
  };
  std::vector<AddrEntry> addrs;
  bool v4 = false, v6 = false;
};

IfaceAddrs parseIfaceAddrs(const std::vector<std::string>& texts) {
  IfaceAddrs out;
  for (const auto& t : texts) {
    std::string_view ipPart = std::string_view(t).substr(0, t.find('/'));
    auto ip = ipPart.starts_with('[') ? std::nullopt : GetIP(ipPart);
    // Text that is not an address is left out; if nothing parses, both flags stay false and
    // DenormalizeBindings returns no endpoints.
    if (!ip) continue;
    if (ip->Is4()) {
      out.v4 = true;
    } else {
      out.v6 = true;
      // An interface listening on :: takes IPv4 as well.
      if (ip->IsUnspecified()) out.v4 = true;
    }
    out.addrs.push_back({t, *ip});
  }
  return out;
}

// The endpoints one bind text means on the interface, appended to `out`.
void expandBind(const std::string& bind, const IfaceAddrs& iface, bool supportIPv6, const BindingsLog& say,
                std::vector<TCPAddr>& out) {
  auto resolved = resolveTCPAddr(bind);
  if (!resolved) {
    say.f(log::WARN, "Unable to resolve TCP address {}: {}", bind, resolved.error().msg);
    return;
  }
  TCPAddr tcpAddr = *resolved;
  const bool isUnspecified = tcpAddr.ip.IsUnspecified();
  bool tcpAddrIsIPV4 = tcpAddr.ip.Is4();
  if (tcpAddrIsIPV4 && iface.v4) {
    say.ln(log::INFO, "ResolveTCPAddr", bind, "=>", tcpAddr.String(), "(IPv4)");
  } else if (tcpAddrIsIPV4) {
    say.ln(log::INFO, "ResolveTCPAddr", bind, "=>", tcpAddr.String(), "(IPv4) -- skipping (iface !IPv4)");
    return;
  } else if (supportIPv6 && iface.v6) {
    say.ln(log::INFO, "ResolveTCPAddr", bind, "=>", tcpAddr.String(), "(IPv6)");
  } else if (isUnspecified) {
    // Without IPv6 a wildcard bind still means every IPv4 address.
    TCPAddr old = tcpAddr;
    tcpAddr.ip = IP::V4(0, 0, 0, 0);
    // The loop below picks addresses by this flag, so it must change together with the address.
    tcpAddrIsIPV4 = true;
    say.ln(log::INFO, "ResolveTCPAddr", bind, "=>", old.String(), "(IPv6) =>", tcpAddr.String(), "(IPv4)");
  } else {
    say.ln(log::INFO, "ResolveTCPAddr", bind, "=>", tcpAddr.String(), "(IPv6) -- skipping (specific IPv6)");
    return;
  }

  // A specific address is taken as it is: only its family was checked against the device, not
  // whether the device has it.
  if (!isUnspecified) {
    say.f(log::DEBUG, "ip {} ({})", tcpAddr.String(), tcpAddrIsIPV4 ? "IPv4" : "IPv6");
    out.push_back(tcpAddr);
    return;
  }
  say.plain(log::DEBUG, "tcpAddr IP IsUnspecified");
  for (const auto& a : iface.addrs) {
    IP ip = a.ip;
    std::string ipText = ip.String();
    if (ip.Is4()) {
      say.ln(log::DEBUG, "if", a.text, "ip", ipText, "(IPv4)");
    } else if (tcpAddrIsIPV4) {
      say.ln(log::DEBUG, "if", a.text, "ip", ipText, "(IPv6) -- skipping (bind is IPv4)");
      continue;
    } else if (supportIPv6) {
      say.ln(log::DEBUG, "if", a.text, "ip", ipText, "(IPv6)");
    } else if (ip.IsUnspecified()) {
      say.ln(log::DEBUG, "if", a.text, "ip", ipText, "(IPv6) =>", "0.0.0.0", "(IPv4)");
      ip = IP::V4(0, 0, 0, 0);
    } else {
      say.ln(log::DEBUG, "if", a.text, "ip", ipText, "(IPv6) -- skipping");
      continue;
    }
    out.push_back(TCPAddr{ip, tcpAddr.port});
  }
}

}  // namespace

std::vector<TCPAddr> DenormalizeBindings(std::string_view bindingscsv, bool supportIPv6, bool quiet,
                                         const std::string& device) {
  const BindingsLog say{quiet};
  say.f(log::INFO, "bindingscsv {} iface {}", bindingscsv, device);
  auto restore = SetDefaultNetNamespace();
  // Calls the restore function on every return path. It holds a reference, so restore must be
  // declared before it and outlive it.
  struct RestoreOnReturn {
    std::function<void()>& f;
    ~RestoreOnReturn() { f(); }
  } restoreOnReturn{restore};

  auto addrTexts = deviceAddresses(device, say);
  if (!addrTexts) return {};
  IfaceAddrs iface = parseIfaceAddrs(*addrTexts);
  if (!iface.v4 && !iface.v6) {
    say.f(log::INFO, "iface {} does not support IPv4 nor IPv6", device);
    return {};
  }

  std::vector<TCPAddr> out;
  for (const auto& bind : util::Split(bindingscsv, ","))
    expandBind(std::string(bind), iface, supportIPv6, say, out);

  std::map<std::string, TCPAddr> byText;  // ordered by text in byte order
  for (const auto& e : out) byText.emplace(e.String(), e);
  std::vector<TCPAddr> result;
  result.reserve(byText.size());
  // (not a structured binding: clang-tidy 16's optional-access analysis crashes on one here)
  for (const auto& entry : byText) {
    result.push_back(entry.second);
    say.f(log::INFO, "Bind: {} ({})", entry.first, entry.second.ip.Is4() ? "IPv4" : "IPv6");
  }
  return result;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding,
                                   bool supportIPv6) {
  std::vector<std::string> devs = devices;
  if (devs.empty()) devs = getDeviceList({});
  // Host names are looked up again on each call, so a changed resolver answer can change the text
  // just as a changed device address does. An empty text means either that the binding did not
  // parse or resolve, or that no device has endpoints.
  auto b = ParseBindings(binding, true);
  if (!b) return "";
  std::string out;
  for (const auto& dev : getDeviceList(devs)) {
    // GetBinds rather than String, because a namespace wrapper would end up inside the entries
    // when the list is split at commas.
    auto eps = DenormalizeBindings(b->GetBinds(), supportIPv6, true, dev);
    if (eps.empty()) continue;
    out += dev + "-";
    for (const auto& e : eps) out += e.String() + "-";
  }
  return out;
}

}  // namespace zurid::tcp
