#include "collect/sibling_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "metrics/query_sample.h"
#include "sys/metrics_link.h"
#include "util/error.h"
#include "util/gob_decoder.h"
#include "util/metric_agent_data.h"

namespace zurid::collect {
namespace gob = util::gob;
namespace {

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    const ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

util::Result<std::unique_ptr<SiblingServer>> SiblingServer::Listen(const std::string& runDir, uint64_t hostId,
                                                                   Writer& writer, BadInput& bad,
                                                                   std::chrono::seconds every) {
  namespace fs = std::filesystem;
  const std::string path = sys::MetricsEndpointPath(runDir, kSiblingName, hostId);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return util::Fail("cannot create " + fs::path(path).parent_path().string() + ": " + ec.message());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return util::Fail("socket path too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  // Only a socket left by an earlier run is replaced, never another kind of file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return util::Fail(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    const std::string m = util::ErrnoText(errno);
    if (fd >= 0) ::close(fd);
    return util::Fail("socket " + path + ": " + m);
  }
  return std::unique_ptr<SiblingServer>(new SiblingServer(fd, path, hostId, writer, bad, every));
}

SiblingServer::~SiblingServer() {
  Stop();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SiblingServer::Start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void SiblingServer::Stop() {
  if (stop_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (auto& [cfd, _] : conns_) ::shutdown(cfd, SHUT_RDWR);
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (!finished_.empty()) {
        t = std::move(finished_.back());
        finished_.pop_back();
      } else if (!conns_.empty()) {
        t = std::move(conns_.begin()->second);
        conns_.erase(conns_.begin());
      } else {
        break;
      }
    }
    t.join();
  }
}

void SiblingServer::acceptLoop() {
  for (;;) {
    const int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR && !stop_) continue;
      return;
    }
    std::lock_guard lk(mu_);
    for (auto& t : finished_) t.join();
    finished_.clear();
    if (stop_) {
      ::close(cfd);
      return;
    }
    conns_.emplace(cfd, std::thread([this, cfd] { serve(cfd); }));
  }
}

void SiblingServer::serve(int cfd) {
  util::MetricAgentDataEncoder enc;
  std::string out;
  uint64_t sent = 0;
  auto sendData = [&] {
    out.clear();
    enc.Encode({1, "collector", fmt::format("da-zurid-collect {}", ++sent)}, out);
    return writeAll(cfd, out);
  };
  bool alive = sendData();
  auto due = std::chrono::steady_clock::now() + every_;
  // Reads wait for data, but wake up to send the periodic record.
  gob::Decoder dec([&](char* buf, std::size_t n) -> util::Result<std::size_t> {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      pollfd p{cfd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (alive) alive = sendData();
        due = std::chrono::steady_clock::now() + every_;
        continue;
      }
      const ssize_t k = ::recv(cfd, buf, n, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::ErrnoText(errno));
      }
      return static_cast<std::size_t>(k);
    }
  });
  for (;;) {
    auto rec = dec.Next();
    if (!rec) {
      if (rec.error().msg != "EOF" && !stop_) bad_.Count(InputKind::record, rec.error().msg);
      break;
    }
    if (rec->typeName != "QuerySample") {
      bad_.Count(InputKind::record, "unexpected record " + rec->typeName);
      break;
    }
    SampleRow s = SampleRowOf(metrics::DecodeQuerySample(*rec), nowSecond(), hostId_);
    Batch b;
    b.samples.push_back(std::move(s));
    writer_.Submit(std::move(b));
  }
  std::lock_guard lk(mu_);
  auto it = conns_.find(cfd);
  if (it != conns_.end()) {
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
  ::close(cfd);
}

}  // namespace zurid::collect
