#pragma once
// Stands in for the sibling metrics agent: listens on the Unix socket the agent dials
// (<run-dir>/re-divud-aduvivo_<host-id>/ipc), reads its QuerySample records, and now and then
// sends a MetricAgentData record back so the agent's receive side has something to read.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collect/collector.h"
#include "util/error.h"

namespace zurid::collect {

inline constexpr std::string_view kSiblingName = "re-divud-aduvivo";

class SiblingServer {
 public:
  // Makes the directory and the socket (a stale socket file is replaced).
  static util::Result<std::unique_ptr<SiblingServer>> Listen(
      const std::string& runDir, uint64_t hostId, Writer& writer, BadInput& bad,
      std::chrono::seconds dataEvery = std::chrono::seconds(30));
  ~SiblingServer();
  const std::string& Path() const { return path_; }
  void Start();
  void Stop();

 private:
  SiblingServer(int fd, std::string path, uint64_t hostId, Writer& writer, BadInput& bad,
                std::chrono::seconds every)
      : fd_(fd), path_(std::move(path)), hostId_(hostId), writer_(writer), bad_(bad), every_(every) {}
  void acceptLoop();
  void serve(int cfd);
  int fd_;
  std::string path_;
  uint64_t hostId_;
  Writer& writer_;
  BadInput& bad_;
  std::chrono::seconds every_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, std::thread> conns_;
  std::vector<std::thread> finished_;
  std::thread acceptor_;
};

}  // namespace zurid::collect
