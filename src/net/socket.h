#pragma once
// Sockets: one owner type for every descriptor the agent and the collector open, and the few
// ways they open one (listen on TCP, UDP or a Unix path; dial a Unix path).
#include <string>
#include <string_view>

#include "util/deadline.h"
#include "util/error.h"

namespace zurid::net {

// An open socket, closed on destruction unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Wakes whoever waits in a read or write of the socket, without letting go of the descriptor.
  void Shutdown() const;
  void SetBlocking(bool blocking) const;
  // The port the socket is bound to (after a listen on port 0).
  int LocalPort() const;

 private:
  int fd_ = -1;
};

// A listening TCP socket, or a bound UDP one, at "host:port" (an empty host is the loopback
// address, port 0 any free port). Errors read "tcp <address>: <why>" and "udp <address>: <why>".
util::Result<Socket> ListenTcp(std::string_view address, int backlog = 512);
util::Result<Socket> ListenUdp(std::string_view address);

// A listening Unix stream socket at `path`. A socket file left by an earlier run is replaced,
// any other kind of file is not.
util::Result<Socket> ListenUnix(const std::string& path, int backlog = 16);

// A Unix stream connection to `path`, left non-blocking (its users wait in poll). A listener
// whose backlog is full gets `timeout` to make room. Errors read "dial unix <path>: <why>".
util::Result<Socket> DialUnix(const std::string& path, util::Duration timeout);

}  // namespace zurid::net
