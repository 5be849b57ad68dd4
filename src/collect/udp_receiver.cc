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
  auto sock = net::ListenUdp(address);
  if (!sock) return std::unexpected(sock.error());
  const int fd = sock->get();
  // A burst from a busy agent waits in the socket while a batch is folded or the task is not
  // scheduled; beyond the system's limit when we may (a privileged collector).
  int rcvbuf = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int bound = sock->LocalPort();
  return std::unique_ptr<UdpReceiver>(new UdpReceiver(std::move(*sock), bound, writer, bad));
}

UdpReceiver::~UdpReceiver() { Stop(); }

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
    const int n = ::recvmmsg(sock_.get(), msgs, kBatch, MSG_WAITFORONE, nullptr);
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
    const int n = ::recvmmsg(sock_.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    const uint32_t now = nowSecond();
    for (int i = 0; i < n; ++i)
      if (!(msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
        sink_.Add(std::string_view(bufs[i].data(), msgs[i].msg_len), now);
  }
  writer_.Submit(sink_.Take(UINT32_MAX));
}

}  // namespace zurid::collect
