#pragma once
// A stand-in for the aggregator: a UDP socket on loopback that collects datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zurid::delivery::testing {

class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpSink() { ::close(fd_); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  bool ok() const { return fd_ >= 0 && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every datagram that has arrived; waits up to timeoutMs for the first one. Loopback
  // datagrams are queued before the sender's call returns, so once the sender is done a
  // short wait sees them all.
  std::vector<std::string> drain(int timeoutMs = 2000) {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, out.empty() ? timeoutMs : 0) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

}  // namespace zurid::delivery::testing
