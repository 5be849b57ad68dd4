#include "delivery/agent_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "log/log.h"
#include "util/error.h"
#include "util/event_fd.h"
#include "util/strings.h"

namespace zurid::delivery {
namespace {

// How long a dial waits for room in a listener's full backlog.
constexpr util::Duration kDialTimeout = std::chrono::milliseconds(100);

// The link's states: dialling, pausing after a failed dial, connected, over. Each one waits for
// what can move it on, and only for that.
enum class State { Dial, Pause, Connected, Over };

class Link {
 public:
  Link(std::string address, const std::string& checkinName, std::vector<CommHandlerPtr> handlers,
       util::Chan<int>& exitRequest, const StatusFn& status, LinkTimings timings)
      : address_(std::move(address)),
        checkinName_(checkinName),
        handlers_(std::move(handlers)),
        exitRequest_(exitRequest),
        status_(status),
        timings_(timings) {
    exitRequest_.notify(&wake_);
  }
  ~Link() { exitRequest_.notify(nullptr); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Run() {
    State s = State::Dial;
    while (s != State::Over) {
      switch (s) {
        case State::Dial:
          s = dial();
          break;
        case State::Pause:
          s = pause();
          break;
        case State::Connected:
          s = serve();
          break;
        case State::Over:
          break;
      }
    }
  }

 private:
  void report(std::string_view what) const {
    if (!checkinName_.empty() && status_) status_(checkinName_, what, "");
  }

  // Whether the owner asked the link to end: a value sent, or the queue closed.
  bool exitAsked() {
    if (!exitAsked_) exitAsked_ = exitRequest_.try_recv().has_value() || exitRequest_.closed();
    return exitAsked_;
  }

  State dial() {
    if (exitAsked()) return State::Over;
    auto sock = net::DialUnix(address_, kDialTimeout);
    if (!sock) {
      report("Error");
      if (++failedDials_ % timings_.logEveryFailedDial == 0)
        log::Warn("error dialing connection: ", sock.error().msg);
      return State::Pause;
    }
    report("OK");
    conn_ = std::make_unique<Conn>(std::move(*sock));
    return State::Connected;
  }

  // The retry pause; it ends early when the link is asked to end.
  State pause() {
    pollfd p{wake_.Fd(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.retryPause).count();
    if (::poll(&p, 1, static_cast<int>(ms)) > 0) wake_.Drain();
    return exitAsked() ? State::Over : State::Dial;
  }

  // Runs the handlers over the connection until one of them, or the owner, ends it.
  State serve() {
    for (auto& h : handlers_) h->Open();
    std::vector<bool> live(handlers_.size(), true);
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    const State next = [&] {
      for (;;) {
        for (std::size_t i = 0; i < handlers_.size(); ++i) {
          if (!live[i]) continue;
          std::optional<CommFuncExitcode> code;
          try {
            code = handlers_[i]->Step(*conn_);
          } catch (const std::exception& e) {
            log::Warnf("link handler failed: {}", e.what());
            code = kCommRestart;
          }
          if (!code) continue;
          if (*code == kCommRestart) return State::Dial;
          if (*code != kCommDone) return State::Over;
          live[i] = false;
          handlers_[i]->Close();
        }
        if (std::find(live.begin(), live.end(), true) == live.end()) return State::Dial;
        int timeoutMs = -1;
        if (exitAsked()) {
          // What the handlers were given before the end still goes out (a short run's last
          // samples are queued just before it ends), unless the sibling stops taking it.
          const auto now = std::chrono::steady_clock::now();
          if (!drainUntil) drainUntil = now + kExitDrain;
          if (!pending(live) || now >= *drainUntil) return State::Over;
          timeoutMs =
              static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - now).count());
        }
        wait(live, timeoutMs);
      }
    }();
    conn_.reset();
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (live[i]) handlers_[i]->Close();
    }
    // Finished handlers are not started again; with none left the link is over.
    std::vector<CommHandlerPtr> left;
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (live[i] || next != State::Dial) left.push_back(std::move(handlers_[i]));
    }
    handlers_ = std::move(left);
    return handlers_.empty() ? State::Over : next;
  }

  bool pending(const std::vector<bool>& live) const {
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (live[i] && handlers_[i]->Pending()) return true;
    }
    return false;
  }

  // Waits until the socket, a handler's descriptor or the owner's exit request is ready, or
  // timeoutMs have passed (-1: no limit).
  void wait(const std::vector<bool>& live, int timeoutMs) {
    fds_.clear();
    fds_.push_back({wake_.Fd(), POLLIN, 0});
    short sockEvents = 0;
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (!live[i]) continue;
      sockEvents = static_cast<short>(sockEvents | handlers_[i]->SocketEvents());
      if (const int fd = handlers_[i]->WakeFd(); fd >= 0) fds_.push_back({fd, POLLIN, 0});
    }
    // Nobody waiting on the socket: leave it out, or a hang-up would wake the link for ever.
    fds_.push_back({sockEvents != 0 ? conn_->Fd() : -1, sockEvents, 0});
    while (::poll(fds_.data(), fds_.size(), timeoutMs) < 0 && errno == EINTR) {
    }
    if (fds_[0].revents != 0) wake_.Drain();
  }

  const std::string address_;
  const std::string& checkinName_;
  std::vector<CommHandlerPtr> handlers_;
  util::Chan<int>& exitRequest_;
  const StatusFn& status_;
  const LinkTimings timings_;
  util::EventFd wake_;          // the exit request's
  std::unique_ptr<Conn> conn_;  // while connected
  std::vector<pollfd> fds_;
  uint32_t failedDials_ = 0;  // from the link's start, never reset
  bool exitAsked_ = false;
};

}  // namespace

util::Result<std::optional<std::size_t>> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(sock_.get(), buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return util::Fail("read: " + util::ErrnoText(errno));
  }
}

util::Result<std::size_t> Conn::Write(std::string_view data) {
  for (;;) {
    const ssize_t r = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return util::Fail("write: " + util::ErrnoText(errno));
  }
}

util::Result<std::string> resolve(std::string_view endpointPath) {
  const auto first = endpointPath.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return util::Fail("invalid socket name");
  const auto last = endpointPath.find_last_not_of(" \t\n\v\f\r");
  const std::string path(endpointPath.substr(first, last - first + 1));
  const std::string name = util::ScrubMetricNameComponent(path);
  if (name.empty() || name.find('?') != std::string::npos) return util::Fail("invalid socket name");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return util::Fail("socket path too long");
  return path;
}

void RunLink(const std::string& endpointPath, const std::string& checkinName,
             std::vector<CommHandlerPtr> handlers, util::Chan<int>& exitRequest, const StatusFn& status,
             LinkTimings timings) {
  if (handlers.empty()) {
    exitRequest.close();
    return;
  }
  auto report = [&](std::string_view what) {
    if (!checkinName.empty() && status) status(checkinName, what, "");
  };
  report("Started");
  auto addr = resolve(endpointPath);
  if (!addr) log::Fatal("error resolving address: ", endpointPath, " ", addr.error().msg);
  {
    Link link(*addr, checkinName, std::move(handlers), exitRequest, status, timings);
    link.Run();
  }
  // Whoever still sends on the exit request after the end must not wait.
  exitRequest.close();
  report("Exited");
}

}  // namespace zurid::delivery
