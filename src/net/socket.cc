#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "net/host_port.h"

namespace zurid::net {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::SetBlocking(bool blocking) const {
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

int Socket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return 0;
}

namespace {

util::Result<Socket> listenInet(int type, std::string_view network, std::string_view address, int backlog) {
  const std::string prefix = std::string(network) + " " + std::string(address) + ": ";
  auto hp = SplitHostPort(address);
  if (!hp) return util::Fail(prefix + hp.error().msg);
  auto& [host, portText] = *hp;
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    return util::Fail(prefix + "bad port " + portText);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), portText.c_str(), &hints, &res);
      rc != 0)
    return util::Fail(prefix + (rc == EAI_SYSTEM ? util::ErrnoText(errno) : std::string(::gai_strerror(rc))));
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  Socket s(::socket(res->ai_family, type | SOCK_CLOEXEC, 0));
  if (!s) return util::Fail(prefix + util::ErrnoText(errno));
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(s.get(), res->ai_addr, res->ai_addrlen) != 0 ||
      (type == SOCK_STREAM && ::listen(s.get(), backlog) != 0))
    return util::Fail(prefix + util::ErrnoText(errno));
  return s;
}

util::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return util::Fail("socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

}  // namespace

util::Result<Socket> ListenTcp(std::string_view address, int backlog) {
  return listenInet(SOCK_STREAM, "tcp", address, backlog);
}

util::Result<Socket> ListenUdp(std::string_view address) { return listenInet(SOCK_DGRAM, "udp", address, 0); }

util::Result<Socket> ListenUnix(const std::string& path, int backlog) {
  auto sa = unixAddress(path);
  if (!sa) return util::Fail(sa.error().msg + ": " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return util::Fail(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 ||
      ::listen(s.get(), backlog) != 0)
    return util::Fail("socket " + path + ": " + util::ErrnoText(errno));
  return s;
}

util::Result<Socket> DialUnix(const std::string& path, util::Duration timeout) {
  auto sa = unixAddress(path);
  if (!sa) return std::unexpected(sa.error());
  const std::string prefix = "dial unix " + path + ": ";
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return util::Fail("socket: " + util::ErrnoText(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return util::Fail(prefix + util::ErrnoText(errno));
    // The listener's backlog is full: wait for room.
    pollfd p{s.get(), POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return util::Fail(prefix + "i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return util::Fail(prefix + util::ErrnoText(err));
  }
  return s;
}

}  // namespace zurid::net
