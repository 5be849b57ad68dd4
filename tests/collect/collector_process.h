#pragma once
// The collector run as the agent meets it: `da-zurid-collect serve` started with temporary
// directories and free loopback ports, its two agent lines read from standard output, its log
// kept in a file, stopped with SIGTERM.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/test_api_server.h"

namespace zurid::testing {

// Polls `done` until it holds or the deadline passes (for work another process does).
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// GET http://127.0.0.1:port/path over HTTP/1.0: the status line and headers, then the body.
inline std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

class CollectorProcess {
 public:
  // extra: more arguments (e.g. --store).
  explicit CollectorProcess(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/zurid-collect-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dataDir = dir / "data";
    runDir = dir / "run";
    // A port found free can be taken by a test running beside this one before the collector
    // binds it: then it exits at once saying so, and it is started again on other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      start(extra);
      if (std::count(lines.begin(), lines.end(), '\n') >= 2) return;
      if (Log().find("already in use") == std::string::npos) return;
      Stop();
      ::close(out_);
      out_ = -1;
    }
  }
  ~CollectorProcess() {
    Stop();
    if (out_ >= 0) ::close(out_);
    std::filesystem::remove_all(dir);
  }
  // The signal (SIGTERM by default), then the exit status (-1 when it did not end by itself).
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  std::string Log() const { return ReadFile(dir / "collector.log"); }
  pid_t Pid() const { return pid_; }

  std::string token = "collector-test-token";
  std::filesystem::path dir, dataDir, runDir;
  int udpPort = 0, apiPort = 0, webPort = 0;
  std::string lines;  // what it printed for the agent

 private:
  void start(const std::vector<std::string>& extra) {
    udpPort = FreeUdpPort();
    apiPort = FreePort();
    webPort = FreePort();
    std::vector<std::string> args = {ZURID_COLLECT_BIN, "serve",
                                     "--data-dir",      dataDir.string(),
                                     "--aggr",          "127.0.0.1:" + std::to_string(udpPort),
                                     "--api",           "127.0.0.1:" + std::to_string(apiPort),
                                     "--http",          "127.0.0.1:" + std::to_string(webPort),
                                     "--run-dir",       runDir.string(),
                                     "--host-id",       "42",
                                     "--token",         token};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open((dir / "collector.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The agent lines come first, before the collector blocks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    while (std::count(got.begin(), got.end(), '\n') < 2 && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    lines = got;
  }

  int pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

}  // namespace zurid::testing
