#include "collect/udp_receiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "log/log.h"
#include "util/error.h"
#include "util/gob_observation_decoder.h"

namespace zurid::collect {
namespace {

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

util::Result<HostPort> SplitHostPort(std::string_view a) {
  HostPort hp;
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':')
      return util::Fail("bad address " + std::string(a));
    hp.host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    const auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return util::Fail("address without a port: " + std::string(a));
    hp.host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (ec != std::errc() || p != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return util::Fail("bad port in " + std::string(a));
  if (hp.host.empty()) hp.host = "127.0.0.1";
  return hp;
}

bool DatagramSink::Add(std::string_view d, uint32_t arrival) {
  ++datagrams_;
  if (LooksBinary(d)) {
    // Collected first: a datagram that turns out bad half-way leaves nothing behind.
    scratch_.clear();
    auto n = util::gob::DecodeObservationStream(d, [&](const util::gob::ObservationFields& o) {
      scratch_.push_back(Obs{o.Host, o.Name, o.Value, static_cast<char>(o.Type), o.Timestamp});
    });
    if (!n) {
      bad_.Count(InputKind::datagram, n.error().msg);
      return false;
    }
    for (const Obs& o : scratch_) {
      if (o.type != 'c' && o.type != 'd' && o.type != 'g' && o.type != 't') {
        bad_.Count(InputKind::datagram, "unknown type letter");
        return false;
      }
    }
    for (const Obs& o : scratch_) table_.Add(o, arrival);
    return true;
  }
  auto obs = ParseTextDatagram(d);
  if (!obs) {
    bad_.Count(InputKind::datagram, obs.error().msg);
    return false;
  }
  for (const Obs& o : *obs) table_.Add(o, arrival);
  return true;
}

Batch DatagramSink::Take(uint32_t before) {
  Batch b;
  table_.Take(before, b.points, b.errors, b.buckets, b.agentPoints);
  return b;
}

util::Result<std::unique_ptr<UdpReceiver>> UdpReceiver::Listen(std::string_view address, Writer& writer,
                                                               BadInput& bad) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp->port);
  if (int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return util::Fail("udp " + std::string(address) + ": " + gai_strerror(rc));
  const int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    const std::string m = util::ErrnoText(errno);
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return util::Fail("udp " + std::string(address) + ": " + m);
  }
  ::freeaddrinfo(res);
  // A burst from a busy agent waits in the socket while a batch is folded or the task is not
  // scheduled; beyond the system's limit when we may (a privileged collector).
  int rcvbuf = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<UdpReceiver>(new UdpReceiver(fd, bound, writer, bad));
}

UdpReceiver::~UdpReceiver() {
  Stop();
  ::close(fd_);
}

void UdpReceiver::Start() {
  task_ = std::thread([this] { run(); });
}

void UdpReceiver::Stop() {
  stop_ = true;
  if (task_.joinable()) task_.join();
}

void UdpReceiver::run() {
  std::vector<std::string> bufs(kBatch, std::string(kMaxDatagram, '\0'));
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = iovec{bufs[i].data(), kMaxDatagram};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  auto nextTake = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
    const uint32_t now = nowSecond();
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        sink_.Add({}, now);  // counted as bad: an empty datagram
        continue;
      }
      sink_.Add(std::string_view(bufs[i].data(), msgs[i].msg_len), now);
    }
    if (n > 0) received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    // A second is complete once the next one has begun (the agent sends each second once,
    // right after it ends).
    if (std::chrono::steady_clock::now() >= nextTake) {
      writer_.Submit(sink_.Take(now - 1));
      nextTake = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    }
  }
  // Drain what the socket still holds, then everything folded so far.
  for (;;) {
    const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    const uint32_t now = nowSecond();
    for (int i = 0; i < n; ++i)
      if (!(msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
        sink_.Add(std::string_view(bufs[i].data(), msgs[i].msg_len), now);
  }
  writer_.Submit(sink_.Take(UINT32_MAX));
}

}  // namespace zurid::collect
