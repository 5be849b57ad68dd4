#pragma once
// The connection manager for the local link with the sibling agent: dials the sibling's
// endpoint, runs a set of connection handlers over the connection, and dials again whenever a
// handler asks for a restart, until every handler is finished or the owner asks the link to
// end. On this platform the link is a Unix stream socket at the endpoint path itself; the
// sibling listens, we dial.
//
// The whole link is one thread waiting in poll: on the socket, on the descriptors the handlers
// name (a queue's wake-up) and on the owner's exit request. Handlers never block; they do what
// their descriptors allow and return.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/task_status.h"
#include "net/socket.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::delivery {

// One connection to the sibling, non-blocking.
class Conn {
 public:
  explicit Conn(net::Socket sock) : sock_(std::move(sock)) {}
  int Fd() const { return sock_.get(); }
  // Up to n bytes; 0 at the end of the stream, nothing when no byte is there yet.
  util::Result<std::optional<std::size_t>> Read(char* buf, std::size_t n);
  // As much of data as the socket takes now (possibly nothing).
  util::Result<std::size_t> Write(std::string_view data);

 private:
  net::Socket sock_;
};

// Exit codes of a connection handler.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRestart = 0;  // dial again and restart every handler
inline constexpr CommFuncExitcode kCommDone = 1;     // this handler is finished
inline constexpr CommFuncExitcode kCommExit = 2;     // end the link (any other value does too)

// A handler, driven by the link's thread. Each connection opens it afresh; then it is stepped
// once at once and again whenever anything the link waits for is ready, until it returns an
// exit code or the connection ends, which closes it.
class CommHandler {
 public:
  virtual ~CommHandler() = default;
  virtual void Open() {}
  // What it waits for on the socket (POLLIN, POLLOUT or 0) and a descriptor of its own (or -1).
  virtual short SocketEvents() const { return 0; }
  virtual int WakeFd() const { return -1; }
  // Does what can be done without waiting; an exit code once the handler is over.
  virtual std::optional<CommFuncExitcode> Step(Conn& conn) = 0;
  // Whether it still holds output for the sibling (a record half written, values queued): when
  // the owner asks the link to end, the link goes on serving until no handler does, for at
  // most kExitDrain, so that what was queued before the end is not lost.
  virtual bool Pending() const { return false; }
  virtual void Close() {}
};

// How long a link asked to end still writes what its handlers hold.
inline constexpr util::Duration kExitDrain = std::chrono::milliseconds(500);
using CommHandlerPtr = std::unique_ptr<CommHandler>;

// The socket address of an endpoint path: the trimmed path itself, once its scrubbed form is
// a valid name ("invalid socket name" when it scrubs to nothing or holds a '?').
util::Result<std::string> resolve(std::string_view endpointPath);

struct LinkTimings {
  util::Duration retryPause = std::chrono::milliseconds(250);
  uint32_t logEveryFailedDial = 240;
};

// Runs the link on the calling thread until it ends: every handler done, one asking for the
// exit, or a value sent on (or the closing of) exitRequest, which is closed when the link is
// over. Asked to end while connected, it first writes what the handlers hold (see Pending).
// With no handler it returns at once. A checkinName reports "Started", "OK" (each dial),
// "Error" (each failed dial) and "Exited".
void RunLink(const std::string& endpointPath, const std::string& checkinName,
             std::vector<CommHandlerPtr> handlers, util::Chan<int>& exitRequest, const StatusFn& status = {},
             LinkTimings timings = {});

}  // namespace zurid::delivery
