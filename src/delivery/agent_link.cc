#include "delivery/agent_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "log/log.h"
#include "util/error.h"
#include "util/strings.h"
#include "util/task_group.h"

namespace zurid::delivery {
namespace {

// Counts running handler tasks; waiters are released when it drops to zero.
class WaitGroup {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

struct HandlerSlot {
  CommFunc fn;
  bool finished = false;
};

// The state shared by the link task, its watcher and its handler tasks.
struct LinkState {
  std::string address, checkinName;
  StatusFn status;
  LinkTimings timings;
  std::shared_ptr<util::Chan<int>> exitRequest, exitCompleted;

  std::mutex mu;  // guards conn, restart, handlers
  ConnPtr conn;
  Signal restart;
  std::vector<HandlerSlot> handlers;
  Signal intActive;
  WaitGroup running;
  uint32_t failedDials = 0;

  std::mutex threadsMu;
  std::vector<std::thread> threads;  // handler tasks, joined when the link ends

  void report(std::string_view what) {
    if (!checkinName.empty() && status) status(checkinName, what, "");
  }
  void closeConnOnce() {
    if (conn) {
      conn->Close();
      conn.reset();
    }
  }
};

void runHandler(const std::shared_ptr<LinkState>& s, std::size_t index, const CommFunc& fn,
                const ConnPtr& conn, const Signal& restart) {
  CommFuncExitcode code = kCommRestart;
  try {
    code = fn(conn, restart);
  } catch (const std::exception& e) {
    log::Warnf("link handler failed: {}", e.what());
  }
  {
    std::lock_guard lk(s->mu);
    if (code == kCommRestart) {
      s->closeConnOnce();
      restart->close();
    } else if (code == kCommDone) {
      s->handlers[index].finished = true;
    } else {
      s->closeConnOnce();
      restart->close();
      s->intActive->close();
    }
  }
  s->running.done();
}

void watch(const std::shared_ptr<LinkState>& s) {
  // The internal exit signal closes the exit-request queue too, so one wait covers both.
  (void)s->exitRequest->recv();
  s->intActive->close();
  {
    std::lock_guard lk(s->mu);
    s->closeConnOnce();
    s->restart->close();
  }
  s->running.wait();
  s->exitCompleted->close();
}

void runLink(const std::shared_ptr<LinkState>& s, const std::string& endpointPath) {
  s->report("Started");
  auto addr = resolve(endpointPath);
  if (!addr) log::Fatal("error resolving address: ", endpointPath, " ", addr.error().msg);
  s->address = *addr;
  s->restart = std::make_shared<MulticloseChanType>("restartActive");
  std::thread watcher([s] {
    util::SetThreadName("zurid-link-wait");
    watch(s);
  });

  for (;;) {
    s->running.wait();
    {
      std::lock_guard lk(s->threadsMu);
      for (auto& t : s->threads) t.join();
      s->threads.clear();
    }
    util::Result<ConnPtr> dialed = util::Fail("not dialed");
    {
      std::lock_guard lk(s->mu);
      std::erase_if(s->handlers, [](const HandlerSlot& h) { return h.finished; });
      if (s->handlers.empty()) s->intActive->close();
      s->closeConnOnce();
      s->restart->close();
      if (!s->intActive->isClosed()) {
        dialed = dial(s->address);
        if (dialed) s->conn = *dialed;
      }
    }
    if (s->intActive->isClosed()) break;
    if (!dialed) {
      s->report("Error");
      if (++s->failedDials % s->timings.logEveryFailedDial == 0) {
        log::Warn("error dialing connection: ", dialed.error().msg);
      }
      // The pause ends early when the link is asked to end.
      s->intActive->waitUntil(util::SystemNow() + s->timings.retryPause);
      continue;
    }
    s->report("OK");
    std::lock_guard lk(s->mu);
    if (!s->conn || s->intActive->isClosed()) continue;
    s->restart = std::make_shared<MulticloseChanType>("restartActive2");
    for (std::size_t i = 0; i < s->handlers.size(); ++i) {
      s->running.add();
      std::lock_guard tl(s->threadsMu);
      s->threads.emplace_back([s, i, fn = s->handlers[i].fn, conn = s->conn, restart = s->restart] {
        util::SetThreadName("zurid-link-io");
        runHandler(s, i, fn, conn, restart);
      });
    }
  }
  watcher.join();
  std::lock_guard lk(s->threadsMu);
  for (auto& t : s->threads) t.join();
  s->threads.clear();
}

}  // namespace

void MulticloseChanType::close() {
  if (exiting_.fetch_add(1) != 0) return;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (onClose_) onClose_();
}

bool MulticloseChanType::waitUntil(util::Time deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return closed_; });
}

void MulticloseChanType::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

Conn::~Conn() { ::close(fd_); }

util::Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (closed_.load()) return 0;
    return util::Fail("read: " + util::ErrnoText(errno));
  }
}

util::Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return util::Fail("write: " + util::ErrnoText(errno));
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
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

util::Result<ConnPtr> dial(const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() >= sizeof sa.sun_path) return util::Fail("socket path too long");
  std::memcpy(sa.sun_path, address.data(), address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::Fail("socket: " + util::ErrnoText(errno));
  auto conn = std::make_shared<Conn>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return util::Fail("dial unix " + address + ": " + util::ErrnoText(errno));
    // The listener's backlog is full: wait for room, at most 100 milliseconds.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) return util::Fail("dial unix " + address + ": i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return util::Fail("dial unix " + address + ": " + util::ErrnoText(err));
  }
  // Handlers block in reads and writes; the connection is only dialed without blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

AgentLink ConnectAgents(const std::string& endpointPath, const std::string& checkinName,
                        std::vector<CommFunc> handlers, StatusFn status, LinkTimings timings) {
  AgentLink link;
  link.exitRequest = std::make_shared<util::Chan<int>>(0);
  link.exitCompleted = std::make_shared<util::Chan<int>>(0);
  if (handlers.empty()) {
    link.exitCompleted->close();
    return link;
  }
  auto s = std::make_shared<LinkState>();
  s->checkinName = checkinName;
  s->status = std::move(status);
  s->timings = timings;
  s->exitRequest = link.exitRequest;
  s->exitCompleted = link.exitCompleted;
  for (auto& h : handlers) s->handlers.push_back({std::move(h), false});
  s->intActive =
      std::make_shared<MulticloseChanType>("intActive", [req = link.exitRequest] { req->close(); });
  link.task = std::thread([s, endpointPath] {
    util::SetThreadName("zurid-link");
    runLink(s, endpointPath);
    s->intActive->close();
    s->report("Exited");
  });
  return link;
}

}  // namespace zurid::delivery
