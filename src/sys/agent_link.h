#pragma once
// The connection manager for the local link with the sibling agent: dials the sibling's
// endpoint, runs a set of connection handlers over the connection, and dials again whenever a
// handler asks for a restart, until every handler is finished or the owner asks the link to
// end. On this platform the link is a Unix stream socket at the endpoint path itself; the
// sibling listens, we dial.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/status_fn.h"

namespace zurid::sys {

using util::StatusFn;

// A signal that may be fired any number of times from any task and takes effect once: the
// first close releases every waiter.
class MulticloseChanType {
 public:
  explicit MulticloseChanType(std::string name, std::function<void()> onClose = {})
      : Name(std::move(name)), onClose_(std::move(onClose)) {}
  void close();
  bool isClosed() const { return exiting_.load() != 0; }
  // Waits until fired or the deadline; true when fired.
  bool waitUntil(util::Time deadline) const;
  void wait() const;

  const std::string Name;

 private:
  std::atomic<uint32_t> exiting_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::function<void()> onClose_;
};
using Signal = std::shared_ptr<MulticloseChanType>;

// One connection to the sibling. Close wakes any reader or writer of the connection at once;
// the descriptor itself is released when the last user lets go, so a handler that is still
// inside a read never sees its descriptor reused.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Up to n bytes; 0 at the end of the stream (or after Close).
  util::Result<std::size_t> Read(char* buf, std::size_t n);
  util::Result<void> Write(std::string_view data);
  void Close();

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};
using ConnPtr = std::shared_ptr<Conn>;

// Exit codes of a connection handler.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRestart = 0;  // dial again and restart every handler
inline constexpr CommFuncExitcode kCommDone = 1;     // this handler is finished
inline constexpr CommFuncExitcode kCommExit = 2;     // end the link (any other value does too)

// A handler: runs on the connection until it fails, finishes, or the restart signal fires.
using CommFunc = std::function<CommFuncExitcode(const ConnPtr& conn, const Signal& restart)>;

// The socket address of an endpoint path: the trimmed path itself, once its scrubbed form is
// a valid name ("invalid socket name" when it scrubs to nothing or holds a '?').
util::Result<std::string> resolve(std::string_view endpointPath);

// Connects within 100 milliseconds.
util::Result<ConnPtr> dial(const std::string& address);

struct AgentLink {
  // The owner sends on or closes exitRequest to end the link; exitCompleted is closed once the
  // link has ended. Letting go of the AgentLink waits for the link task, so ask it to end first.
  std::shared_ptr<util::Chan<int>> exitRequest, exitCompleted;
  std::thread task;
  AgentLink() = default;
  AgentLink(AgentLink&&) = default;
  AgentLink& operator=(AgentLink&&) = default;
  ~AgentLink() {
    if (task.joinable()) task.join();
  }
};

struct LinkTimings {
  util::Duration retryPause = std::chrono::milliseconds(250);
  uint32_t logEveryFailedDial = 240;
};

// Starts the link task and returns at once. With no handler nothing is started and
// exitCompleted is already closed. A checkinName reports "Started", "OK" (each dial),
// "Error" (each failed dial) and "Exited".
AgentLink ConnectAgents(const std::string& endpointPath, const std::string& checkinName,
                        std::vector<CommFunc> handlers, StatusFn status = {}, LinkTimings timings = {});

}  // namespace zurid::sys
