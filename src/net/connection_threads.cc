#include "net/connection_threads.h"

#include <sys/socket.h>

#include <cerrno>

#include "util/task_group.h"

namespace zurid::net {

void ConnectionThreads::Start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
  util::SetThreadName(acceptor_, name_);
}

bool ConnectionThreads::Stopping() const {
  util::Lock lk(mu_);
  return stopping_;
}

void ConnectionThreads::Stop() {
  {
    util::Lock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  listener_.Shutdown();  // wakes the accept
  if (acceptor_.joinable()) acceptor_.join();
  {
    util::Lock lk(mu_);
    for (auto& [_, c] : open_) c->sock.Shutdown();
  }
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      util::Lock lk(mu_);
      if (!finished_.empty()) {
        c = std::move(finished_.back());
        finished_.pop_back();
      } else if (!open_.empty()) {
        c = std::move(open_.begin()->second);
        open_.erase(open_.begin());
      } else {
        break;
      }
    }
    c->thread.join();
  }
}

void ConnectionThreads::acceptLoop() {
  for (;;) {
    Socket s(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s && errno == EINTR) continue;
    std::vector<std::unique_ptr<Conn>> done;
    util::Lock lk(mu_);
    if (!s || stopping_) return;  // Stop joins what has finished
    done.swap(finished_);
    auto c = std::make_unique<Conn>();
    c->sock = std::move(s);
    Conn* raw = c.get();
    open_.emplace(raw, std::move(c));
    raw->thread = std::thread([this, raw] { serveOne(raw); });
    util::SetThreadName(raw->thread, name_);
    lk.unlock();
    for (auto& d : done) d->thread.join();
  }
}

void ConnectionThreads::serveOne(Conn* c) {
  serve_(c->sock);
  util::Lock lk(mu_);
  auto it = open_.find(c);
  if (it == open_.end()) return;  // Stop took it and joins it
  it->second->sock = Socket();    // closed as soon as it is over, not at the next accept
  finished_.push_back(std::move(it->second));
  open_.erase(it);
}

}  // namespace zurid::net
