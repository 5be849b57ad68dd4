#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/error.h"
#include "util/strings.h"

namespace zurid::net {

namespace {

using util::Fail;

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string redactText(std::string_view text) {
  // Hides the password of "scheme://user:password@host" in messages about a URL that did not
  // parse; the rest of the text stays as the user wrote it.
  auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  auto authEnd = text.find_first_of("/?#", slashes + 2);
  auto authority =
      text.substr(slashes + 2, authEnd == std::string_view::npos ? text.npos : authEnd - slashes - 2);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, slashes + 2 + colon + 1));
  out += "xxxxx";
  out += text.substr(slashes + 2 + at);
  return out;
}

util::Error parseError(std::string_view text, std::string_view reason) {
  return util::Error("parse \"" + redactText(text) + "\": " + std::string(reason));
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "socks" || scheme == "socks5") return "1080";
  return "";
}

}  // namespace

std::string Url::HostPort() const { return JoinHostPort(host, port.empty() ? defaultPort(scheme) : port); }

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty()) t += "?" + rawQuery;
  return t;
}

std::string Url::Redacted() const {
  std::string s = scheme + "://";
  if (hasUser) {
    s += user;
    if (!password.empty()) s += ":xxxxx";
    s += "@";
  }
  s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) s += ":" + port;
  s += path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  return s;
}

util::Result<Url> ParseURL(std::string_view text) {
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The scheme: letters first, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::unexpected(parseError(text, "missing protocol scheme"));
      u.scheme = lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with('/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return std::unexpected(parseError(text, "first path segment in URL cannot contain colon"));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      u.hasUser = true;
      auto colon = info.find(':');
      auto user = unescape(info.substr(0, colon));
      if (!user) return std::unexpected(parseError(text, "invalid userinfo"));
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = unescape(info.substr(colon + 1));
        if (!pass) return std::unexpected(parseError(text, "invalid userinfo"));
        u.password = *pass;
      }
    }
    std::string_view portText;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected(parseError(text, "missing ']' in host"));
      u.host = std::string(authority.substr(1, close - 1));
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return std::unexpected(parseError(text, "invalid port \"" + std::string(after) + "\" after host"));
        portText = after;
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      portText = authority.substr(colon);
    } else {
      u.host = std::string(authority);
    }
    if (!portText.empty()) {
      for (char c : portText.substr(1)) {
        if (c < '0' || c > '9')
          return std::unexpected(
              parseError(text, "invalid port \"" + std::string(portText) + "\" after host"));
      }
      u.port = std::string(portText.substr(1));
    }
  }
  u.path = std::string(rest);
  return u;
}

namespace {

int msUntil(util::Time deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - util::SystemNow()).count();
  if (left <= 0) return 0;
  constexpr int kHourMs = 3600 * 1000;
  return left > kHourMs ? kHourMs : static_cast<int>(left);
}

// Waits until fd is ready for `events`; false on time-out.
util::Result<bool> waitFor(int fd, short events, util::Time deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (deadline != kNoDeadline && util::SystemNow() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return Fail(util::ErrnoTextLower(errno));
  }
}

util::Result<void> writeAll(int fd, const uint8_t* p, size_t n, util::Time deadline) {
  while (n > 0) {
    auto ready = waitFor(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(util::ErrnoTextLower(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly n bytes: "EOF" when the peer closed before the first, "unexpected EOF" after.
util::Result<void> readFull(int fd, uint8_t* p, size_t n, util::Time deadline) {
  size_t got = 0;
  while (got < n) {
    auto ready = waitFor(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
    ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(util::ErrnoTextLower(errno));
    }
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// ---- Direct ----------------------------------------------------------------------------------

util::Result<Socket> DirectDialer::Dial(std::string_view network, std::string_view address,
                                        util::Time deadline) const {
  const std::string net(network);
  int family = AF_UNSPEC;
  if (network == "tcp4")
    family = AF_INET;
  else if (network == "tcp6")
    family = AF_INET6;
  else if (network != "tcp")
    return Fail("dial " + net + " " + std::string(address) + ": unknown network " + net);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail("dial " + net + " " + std::string(address) + ": " + hp.error().msg);
  auto [host, port] = *hp;

  if (timeout_.count() > 0) deadline = std::min(deadline, util::SystemNow() + timeout_);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail("dial " + net + ": lookup " + host + ": " +
                (rc == EAI_SYSTEM ? util::ErrnoTextLower(errno) : std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);

  std::string lastErr = "no suitable address found";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, a, text, sizeof text);
    const std::string prefix = "dial " + net + " " + JoinHostPort(text, port) + ": ";

    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s) {
      lastErr = prefix + "socket: " + util::ErrnoTextLower(errno);
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErr = prefix + "connect: " + util::ErrnoTextLower(errno);
        continue;
      }
      auto ready = waitFor(s.get(), POLLOUT, deadline);
      if (!ready) {
        lastErr = prefix + ready.error().msg;
        continue;
      }
      if (!*ready) return Fail(prefix + "i/o timeout");
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        lastErr = prefix + "connect: " + util::ErrnoTextLower(err);
        continue;
      }
    }
    if (keepAlive_.count() > 0) {
      int on = 1;
      int secs = static_cast<int>(
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive_).count()));
      ::setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int nodelay = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    int flags = ::fcntl(s.get(), F_GETFL);
    ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    return s;
  }
  return Fail(lastErr);
}

std::shared_ptr<const Dialer> Direct() {
  static const std::shared_ptr<const Dialer> d = std::make_shared<DirectDialer>();
  return d;
}

// ---- SOCKS5 ----------------------------------------------------------------------------------

namespace {
constexpr const char* kSocks5Errors[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};
}  // namespace

util::Result<Socket> Socks5Dialer::Dial(std::string_view network, std::string_view address,
                                        util::Time deadline) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  auto conn = forward_->Dial(network_, addr_, deadline);
  if (!conn) return std::unexpected(conn.error());
  // From here on a failure drops (closes) the connection to the proxy.
  if (auto r = connect(conn->get(), address, deadline); !r) return std::unexpected(r.error());
  return std::move(*conn);
}

// Wire picture of the exchange:
//   greeting  | 5 | nmethods | methods...|            → | 5 | method |
//   auth      | 1 | ulen | user | plen | password |   → | 1 | status |
//   connect   | 5 | 1 | 0 | atyp | addr | port(2) |   → | 5 | rep | 0 | atyp | addr | port(2) |
util::Result<void> Socks5Dialer::connect(int fd, std::string_view address, util::Time deadline) const {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  const auto& [host, portText] = *hp;
  char* end = nullptr;
  errno = 0;
  long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno == ERANGE)
    return Fail("proxy: failed to parse port number: " + portText);
  if (port < 1 || port > 0xffff) return Fail("proxy: port number out of range: " + portText);

  const std::string at = " SOCKS5 proxy at " + addr_;
  auto failIO = [&](std::string_view what, const util::Error& e) {
    return Fail("proxy: failed to " + std::string(what) + at + ": " + e.msg);
  };

  std::vector<uint8_t> buf{5};
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    buf.insert(buf.end(), {2, 0, 2});
  } else {
    buf.insert(buf.end(), {1, 0});
  }
  if (auto r = writeAll(fd, buf.data(), buf.size(), deadline); !r)
    return failIO("write greeting to", r.error());
  uint8_t two[2];
  if (auto r = readFull(fd, two, 2, deadline); !r) return failIO("read greeting from", r.error());
  if (two[0] != 5) return Fail("proxy:" + at + " has unexpected version " + std::to_string(two[0]));
  if (two[1] == 0xff) return Fail("proxy:" + at + " requires authentication");

  if (two[1] == 2) {
    buf = {1, static_cast<uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto r = writeAll(fd, buf.data(), buf.size(), deadline); !r)
      return failIO("write authentication request to", r.error());
    if (auto r = readFull(fd, two, 2, deadline); !r)
      return failIO("read authentication reply from", r.error());
    if (two[1] != 0) return Fail("proxy:" + at + " rejected username/password");
  }

  buf = {5, 1, 0};
  if (auto ip = ParseIP(host)) {
    const auto& a = ip->second.s6_addr;
    if (ip->first == AF_INET) {
      buf.push_back(1);
      buf.insert(buf.end(), a + 12, a + 16);
    } else {
      buf.push_back(4);
      buf.insert(buf.end(), a, a + 16);
    }
  } else {
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host);
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port));
  if (auto r = writeAll(fd, buf.data(), buf.size(), deadline); !r)
    return failIO("write connect request to", r.error());

  uint8_t head[4];
  if (auto r = readFull(fd, head, 4, deadline); !r) return failIO("read connect reply from", r.error());
  if (head[1] != 0) {
    const char* failure = head[1] < std::size(kSocks5Errors) ? kSocks5Errors[head[1]] : "unknown error";
    return Fail("proxy:" + at + " failed to connect: " + failure);
  }

  size_t discard = 0;
  switch (head[3]) {
    case 1:
      discard = 4;
      break;
    case 4:
      discard = 16;
      break;
    case 3: {
      uint8_t len;
      if (auto r = readFull(fd, &len, 1, deadline); !r) return failIO("read domain length from", r.error());
      discard = len;
      break;
    }
    default:
      return Fail("proxy: got unknown address type " + std::to_string(head[3]) + " from" + at);
  }
  std::vector<uint8_t> skip(discard);
  if (discard > 0) {
    if (auto r = readFull(fd, skip.data(), discard, deadline); !r)
      return failIO("read address from", r.error());
  }
  if (auto r = readFull(fd, two, 2, deadline); !r) return failIO("read port from", r.error());
  return {};
}

util::Result<std::shared_ptr<const Dialer>> FromURL(const Url& url, std::shared_ptr<const Dialer> forward) {
  std::optional<Auth> auth;
  if (url.hasUser) auth = Auth{url.user, url.password};
  if (url.scheme == "socks" || url.scheme == "socks5") {
    std::string addr = JoinHostPort(url.host, url.port);
    return std::shared_ptr<const Dialer>(std::make_shared<Socks5Dialer>(auth, addr, std::move(forward)));
  }
  return Fail("proxy: unknown scheme: " + url.scheme);
}

std::shared_ptr<const Dialer> FromEnvironment(const std::shared_ptr<const Dialer>& direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    auto url = ParseURL(v ? v : "");
    if (!url) continue;
    auto socks = FromURL(*url, direct);
    if (!socks) continue;
    const char* noProxy = std::getenv("NO_PROXY");
    if (!noProxy || !*noProxy) noProxy = std::getenv("no_proxy");
    if (!noProxy || !*noProxy) return *socks;
    auto perHost = std::make_shared<PerHost>(*socks, direct);
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return direct;
}

// ---- Per-host bypass -------------------------------------------------------------------------

std::optional<std::pair<int, in6_addr>> ParseIP(std::string_view s) {
  std::string text(s);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // IPv6 zone
  in6_addr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    std::memcpy(a.s6_addr + 12, &v4, 4);
    return std::pair{AF_INET, a};
  }
  if (::inet_pton(AF_INET6, text.c_str(), &a) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::pair{AF_INET, a};
    return std::pair{AF_INET6, a};
  }
  return std::nullopt;
}

bool IpNet::Contains(const in6_addr& ip, int fam) const {
  if (fam != family) return false;
  int bitsLeft = bits + (family == AF_INET ? 96 : 0);
  for (int i = 0; i < 16 && bitsLeft > 0; ++i, bitsLeft -= 8) {
    uint8_t mask = bitsLeft >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bitsLeft));
    if ((ip.s6_addr[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

void PerHost::AddFromString(std::string_view s) {
  for (auto piece : util::Split(s, ",")) {
    auto host = trim(piece);
    if (host.empty()) continue;
    if (host.find('/') != std::string_view::npos) {
      auto slash = host.find('/');
      auto ip = ParseIP(host.substr(0, slash));
      auto bitsText = std::string(host.substr(slash + 1));
      char* end = nullptr;
      long bits = bitsText.empty() ? -1 : std::strtol(bitsText.c_str(), &end, 10);
      int maxBits = ip && ip->first == AF_INET ? 32 : 128;
      if (!ip || bits < 0 || *end != '\0' || bits > maxBits) continue;
      IpNet net;
      net.family = ip->first;
      net.bits = static_cast<int>(bits);
      std::memcpy(net.addr, ip->second.s6_addr, 16);
      AddNetwork(net);
      continue;
    }
    if (auto ip = ParseIP(host)) {
      AddIP(ip->first, ip->second);
      continue;
    }
    if (host.starts_with("*.")) {
      AddZone(host.substr(1));
      continue;
    }
    AddHost(host);
  }
}

void PerHost::AddIP(int family, const in6_addr& ip) { bypassIPs_.emplace_back(family, ip); }
void PerHost::AddNetwork(const IpNet& net) { bypassNetworks_.push_back(net); }

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with('.')) z = "." + z;
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

bool PerHost::Bypassed(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks_)
      if (n.Contains(ip->second, ip->first)) return true;
    for (const auto& [fam, a] : bypassIPs_)
      if (fam == ip->first && std::memcmp(&a, &ip->second, sizeof a) == 0) return true;
    return false;
  }
  for (const auto& z : bypassZones_) {
    if (host.ends_with(z) || host == std::string_view(z).substr(1)) return true;
  }
  return std::find(bypassHosts_.begin(), bypassHosts_.end(), host) != bypassHosts_.end();
}

util::Result<Socket> PerHost::Dial(std::string_view network, std::string_view address,
                                   util::Time deadline) const {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  return (Bypassed(hp->first) ? bypass_ : def_)->Dial(network, address, deadline);
}

}  // namespace zurid::net
