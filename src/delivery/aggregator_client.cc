/*
 * Sends each message as one datagram to a destination resolved once, when the client is made.
 * NewClient looks at the address first and the network second; UDPClient opens and binds the local
 * socket, then looks up the destination and fits it to the socket's address family. The in-memory
 * clients write to one buffer shared by the whole process, under dummyMu, so making a new one
 * discards what earlier ones collected.
 */
#include "delivery/aggregator_client.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/host_port.h"
#include "util/error.h"

namespace zurid::delivery {

namespace {

std::mutex dummyMu;
std::string dummyClientPayload;

// IPv4 destination on a dual-stack IPv6 socket.
sockaddr_in6 v4Mapped(const sockaddr_in& in) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = in.sin_port;
  out.sin6_addr.s6_addr[10] = 0xff;
  out.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out.sin6_addr.s6_addr[12], &in.sin_addr, 4);
  return out;
}

}  // namespace

// Leaves an empty socket behind, which SendMessage tests for, so sending after Close returns an
// error instead of reaching sendto.
void UdpClient::Close() { sock_ = net::Socket(); }

util::Result<void> UdpClient::SendMessage(std::string_view msg) {
  if (!sock_) return util::Fail("use of closed network connection");
  ssize_t n;
  // Only a call interrupted by a signal is repeated; any other failure goes to the caller.
  do {
    n = ::sendto(sock_.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::Fail("write udp: " + util::ErrnoText(errno));
  return {};
}

util::Result<void> DummyClient::SendMessage(std::string_view msg) {
  std::lock_guard lk(dummyMu);
  dummyClientPayload.append(msg);
  // Closes a message without doubling its line feed: "a" gains one, a message that already ends in
  // one is kept as it is, and an empty message adds nothing.
  if (!msg.empty() && msg.back() != '\n') dummyClientPayload.push_back('\n');
  return {};
}

std::string DummyClientPayload() {
  std::lock_guard lk(dummyMu);
  return dummyClientPayload;
}

util::Result<std::unique_ptr<UdpClient>> UDPClient(std::string_view network, std::string_view address) {
  int family;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6" || network == "udp") {
    family = AF_INET6;
  } else {
    return util::Fail(fmt::format("listen {}: unknown network {}", network, network));
  }

  // Local socket on any address and an ephemeral port. Plain "udp" is dual-stack so that
  // both IPv4 and IPv6 destinations work; hosts without IPv6 fall back to IPv4.
  net::Socket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only an unsupported family or protocol leads to IPv4; other socket errors are reported below.
  // From here on family, not network, tells what the socket is.
  if (!sock && network == "udp" && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    sock = net::Socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  if (!sock) return util::Fail(fmt::format("listen {} :0: socket: {}", network, util::ErrnoText(errno)));
  if (family == AF_INET6) {
    // Set explicitly both ways, because the system-wide default can be either.
    int v6only = network == "udp6" ? 1 : 0;
    ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  sockaddr_storage local{};
  socklen_t localLen;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    localLen = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    localLen = sizeof(sockaddr_in);
  }
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), localLen) != 0)
    return util::Fail(fmt::format("listen {} :0: bind: {}", network, util::ErrnoText(errno)));

  auto hp = net::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // An empty host means this machine, as it does for the other tools that read this option.
  addrinfo* res = nullptr;
  // Without AI_PASSIVE in the hints, a null node resolves to loopback, not to the wildcard
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return util::Fail(fmt::format("lookup {}: {}", host.empty() ? address : std::string_view(host),
                                  rc == EAI_SYSTEM ? util::ErrnoText(errno) : ::gai_strerror(rc)));
  }
  // Prefer an IPv4 answer for plain "udp": the aggregator usually listens on 127.0.0.1.
  const addrinfo* pick = nullptr;
  // Family is the outer loop, so an IPv4 answer wins even when the resolver lists IPv6 first.
  for (int want : {AF_INET, AF_INET6}) {
    for (const addrinfo* ai = res; ai && pick == nullptr; ai = ai->ai_next) {
      if (ai->ai_family == want) pick = ai;
    }
  }
  sockaddr_storage dst{};
  socklen_t dstLen = 0;
  // dstLen stays 0 when no answer fits the socket, for instance an IPv6-only host after the
  // fallback to IPv4, and that is reported once the list is freed. The address is copied because
  // pick points into that list.
  if (pick != nullptr) {
    if (pick->ai_family == AF_INET && family == AF_INET6) {
      auto m = v4Mapped(*reinterpret_cast<const sockaddr_in*>(pick->ai_addr));
      std::memcpy(&dst, &m, sizeof m);
      dstLen = sizeof m;
    } else if (pick->ai_family == family) {
      std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
      dstLen = pick->ai_addrlen;
    }
  }
  ::freeaddrinfo(res);
  if (dstLen == 0) return util::Fail(fmt::format("lookup {}: no suitable address found", host));
  return std::make_unique<UdpClient>(std::move(sock), dst, dstLen);
}

util::Result<std::unique_ptr<DatagramClient>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyClientAddress) {
    std::lock_guard lk(dummyMu);
    dummyClientPayload.clear();
    return std::make_unique<DummyClient>();
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = UDPClient(network, address);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<DatagramClient>(std::move(*c));
  }
  return util::Fail("unsupported network type: " + std::string(network));
}

}  // namespace zurid::delivery
