#pragma once
// Outbound connections: URLs of the API and of proxies, the process-wide direct dialer (connect
// time-out, TCP keep-alive), the SOCKS5 client (username/password authentication) and the
// per-host bypass list. Every dialer hands back a connected, blocking socket that the HTTP
// layer then owns.
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/host_port.h"
#include "net/socket.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::net {

// ---- URLs ---------------------------------------------------------------------------------

struct Url {
  std::string scheme;  // lower case
  std::string user, password;
  bool hasUser = false;
  std::string host;  // without brackets
  std::string port;  // empty when not given
  std::string opaque;
  std::string path;
  std::string rawQuery;

  // host:port, with the scheme's default port when none was given and brackets around IPv6.
  std::string HostPort() const;
  // path?query, "/" for an empty path.
  std::string RequestTarget() const;
  // The URL with any password replaced by "xxxxx", for messages.
  std::string Redacted() const;
};

// Parses absolute and relative URLs the way users write proxy and API addresses. Errors read
// `parse "<url, password hidden>": <reason>`.
util::Result<Url> ParseURL(std::string_view text);

// ---- Sockets and dialers --------------------------------------------------------------------

// Dial deadlines come from the caller (the HTTP client's overall time-out); a dialer may end
// earlier by its own limit.
inline constexpr util::Time kNoDeadline = util::Time::max();

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp", "tcp4" or "tcp6"; address is "host:port".
  virtual util::Result<Socket> Dial(std::string_view network, std::string_view address,
                                    util::Time deadline = kNoDeadline) const = 0;
};

// The plain dialer: name resolution, one connect attempt per address until one succeeds,
// within the connect time-out, then TCP keep-alive at the given period.
class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(util::Duration connectTimeout = std::chrono::seconds(60),
                        util::Duration keepAlive = std::chrono::seconds(60))
      : timeout_(connectTimeout), keepAlive_(keepAlive) {}
  util::Result<Socket> Dial(std::string_view network, std::string_view address,
                            util::Time deadline = kNoDeadline) const override;

 private:
  util::Duration timeout_, keepAlive_;
};

// A direct dialer with the default limits (immutable; a transport with other limits makes its
// own DirectDialer).
std::shared_ptr<const Dialer> Direct();

struct Auth {
  std::string User, Password;
};

// SOCKS version 5 client: no authentication or username/password.
class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::optional<Auth> auth, std::string addr, std::shared_ptr<const Dialer> forward)
      : user_(auth ? auth->User : ""),
        password_(auth ? auth->Password : ""),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}
  util::Result<Socket> Dial(std::string_view network, std::string_view address,
                            util::Time deadline = kNoDeadline) const override;
  const std::string& Address() const { return addr_; }

 private:
  util::Result<void> connect(int fd, std::string_view address, util::Time deadline) const;

  std::string user_, password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<const Dialer> forward_;
};

// A SOCKS5 dialer for a "socks" or "socks5" URL; other schemes fail with
// "proxy: unknown scheme: <scheme>".
util::Result<std::shared_ptr<const Dialer>> FromURL(const Url& url, std::shared_ptr<const Dialer> forward);

// The SOCKS proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first that gives one),
// with the NO_PROXY/no_proxy bypass list, dialling the proxy and bypassed hosts through
// `direct`; `direct` itself when none does.
std::shared_ptr<const Dialer> FromEnvironment(const std::shared_ptr<const Dialer>& direct = Direct());

struct IpNet {
  int family = AF_INET;
  unsigned char addr[16] = {};
  int bits = 0;
  bool Contains(const in6_addr& ip, int fam) const;
};

// Parses an IPv4 or IPv6 literal (IPv4-mapped IPv6 stays IPv6 here).
std::optional<std::pair<int, in6_addr>> ParseIP(std::string_view s);

// Destinations that bypass a proxy: networks, addresses, zones (domain suffixes) and hosts.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}
  util::Result<Socket> Dial(std::string_view network, std::string_view address,
                            util::Time deadline = kNoDeadline) const override;

  // "10.0.0.0/8, 192.168.1.1, *.internal, db.local": comma-separated entries.
  void AddFromString(std::string_view s);
  void AddIP(int family, const in6_addr& ip);
  void AddNetwork(const IpNet& net);
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  // Whether a destination host goes through the bypass dialer.
  bool Bypassed(std::string_view host) const;

 private:
  std::shared_ptr<const Dialer> def_, bypass_;
  std::vector<IpNet> bypassNetworks_;
  std::vector<std::pair<int, in6_addr>> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace zurid::net
