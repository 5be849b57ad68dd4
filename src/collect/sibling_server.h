#pragma once
// Stands in for the sibling metrics agent: listens on the Unix socket the agent dials
// (<run-dir>/re-divud-aduvivo_<host-id>/ipc), reads its QuerySample records, and now and then
// sends a MetricAgentData record back so the agent's receive side has something to read.
#include <chrono>
#include <memory>
#include <string>

#include "collect/collector.h"
#include "net/connection_threads.h"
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
  SiblingServer(net::Socket listener, std::string path, uint64_t hostId, Writer& writer, BadInput& bad,
                std::chrono::seconds every)
      : path_(std::move(path)),
        hostId_(hostId),
        writer_(writer),
        bad_(bad),
        every_(every),
        conns_(
            std::move(listener), [this](const net::Socket& c) { serve(c.get()); }, "collect-sibling") {}
  void serve(int cfd);
  std::string path_;
  uint64_t hostId_;
  Writer& writer_;
  BadInput& bad_;
  std::chrono::seconds every_;
  net::ConnectionThreads conns_;  // last: stopped before the members its threads use go
};

}  // namespace zurid::collect
