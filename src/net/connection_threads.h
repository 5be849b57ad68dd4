#pragma once
// A listener that serves each accepted connection on a thread of its own, for servers with a
// handful of clients (the sibling socket has one agent): a finished connection's thread is
// joined at the next accept, so threads never pile up, and Stop wakes every connection still
// open before it joins them all.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "util/mutex.h"

namespace zurid::net {

class ConnectionThreads {
 public:
  // Runs on the connection's thread until the connection is over; the socket is closed after.
  using Serve = std::function<void(const Socket& conn)>;

  ConnectionThreads(Socket listener, Serve serve, std::string threadName)
      : listener_(std::move(listener)), serve_(std::move(serve)), name_(std::move(threadName)) {}
  ~ConnectionThreads() { Stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void Start();
  // Stops accepting, shuts every open connection down and joins every thread. Idempotent.
  void Stop();
  // Whether Stop was called (a serving thread tells its own errors from the ones Stop causes).
  bool Stopping() const;

 private:
  struct Conn {
    Socket sock;
    std::thread thread;
  };
  void acceptLoop();
  void serveOne(Conn* c);

  Socket listener_;
  Serve serve_;
  std::string name_;
  std::thread acceptor_;
  mutable util::Mutex mu_;
  bool stopping_ ZURID_GUARDED_BY(mu_) = false;
  std::map<Conn*, std::unique_ptr<Conn>> open_ ZURID_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> finished_ ZURID_GUARDED_BY(mu_);
};

}  // namespace zurid::net
