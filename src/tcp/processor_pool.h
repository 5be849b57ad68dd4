#pragma once
// ProcessorPool: a fixed set of worker threads that run the connections processed off the
// capture thread. Each connection is pinned to one worker, so its packets are handled in order
// and never concurrently, and thousands of connections cost no more threads than the pool has.
// Workers also fire each connection's single timer (the timed partial deliveries).
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "util/deadline.h"

namespace zurid::tcp {

class ProcessorPool;

// A unit of work pinned to one worker. The pool calls runQueued when the task was made ready
// and onTimer when its deadline passed; never both at once, always on the same worker.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // Handles queued input; true when more remains (the task is run again later).
  virtual bool runQueued() = 0;
  virtual void onTimer(util::Time now) = 0;

 private:
  friend class ProcessorPool;
  // Guarded by the pool's mutex.
  size_t worker_ = 0;
  bool inReady_ = false, running_ = false, rerun_ = false;
  util::Time deadline_ = util::Time::max();  // wanted timer; max = none
  util::Time armed_ = util::Time::max();     // deadline of this task's live heap entry
};

class ProcessorPool {
 public:
  // `manualClock`: time comes only from `now` and workers wake for timers only when poked
  // (tests drive time); otherwise they sleep until the next deadline on the system clock.
  explicit ProcessorPool(size_t workers, util::NowFn now = util::SystemNow, bool manualClock = false);
  ~ProcessorPool();
  ProcessorPool(const ProcessorPool&) = delete;
  ProcessorPool& operator=(const ProcessorPool&) = delete;

  // The process-wide pool (one worker per processor, at least two). Never destroyed.
  static ProcessorPool& Default();

  // Pins a new task to a worker (round robin).
  void assign(PoolTask& t);
  // Input is waiting for the task: run it soon on its worker.
  void ready(const std::shared_ptr<PoolTask>& t);
  // Sets or clears (Time::max()) the task's timer. Called from the task's own worker.
  void setDeadline(const std::shared_ptr<PoolTask>& t, util::Time deadline);
  util::Time now() const { return now_(); }
  size_t workers() const { return workers_.size(); }

  // Test support: wake the workers so they re-read the clock, and wait until no task is ready,
  // running or due.
  void Poke();
  void WaitIdle();

 private:
  struct TimerEntry {
    util::Time at;
    std::shared_ptr<PoolTask> task;
    bool operator>(const TimerEntry& o) const { return at > o.at; }
  };
  struct Worker {
    std::condition_variable cv;
    std::deque<std::shared_ptr<PoolTask>> readyq;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
    bool busy = false;
    std::thread th;
  };
  void loop(Worker& w);
  bool idleLocked(const Worker& w, util::Time now) const;
  void finishRunLocked(Worker& w, const std::shared_ptr<PoolTask>& t);

  util::NowFn now_;
  bool manual_;
  std::mutex mu_;
  std::condition_variable idleCv_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_ = 0;
  bool stop_ = false;
};

}  // namespace zurid::tcp
