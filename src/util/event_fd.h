#pragma once
// EventFd: a wake-up that a thread waiting in poll can see beside its sockets. Signals add up
// until the waiter drains them, so a signal given before the wait is never lost.
namespace zurid::util {

class EventFd {
 public:
  EventFd();  // util::Panic when the kernel gives no descriptor
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int Fd() const { return fd_; }
  void Signal() const;
  // Takes every signal given so far; never waits.
  void Drain() const;

 private:
  int fd_;
};

}  // namespace zurid::util
