/*
 * Runs connection tasks on a fixed set of threads, with one mutex guarding the ready queues, the
 * timer heaps and the tasks' flags. assign picks a task's worker, and ready and setDeadline then
 * queue on that worker and wake it. Each loop releases the mutex only while it sleeps or is inside
 * runQueued or onTimer, and it serves ready tasks before timers.
 */
#include "tcp/processor_pool.h"

#include <algorithm>
#include <string>

#include "util/task_group.h"

namespace zurid::tcp {

ProcessorPool::ProcessorPool(size_t n, util::NowFn now, bool manualClock)
    : now_(std::move(now)), manual_(manualClock) {
  // With no workers, the modulo in assign would divide by zero.
  n = std::max<size_t>(n, 1);
  for (size_t i = 0; i < n; i++) workers_.push_back(std::make_unique<Worker>());
  for (size_t i = 0; i < workers_.size(); i++) {
    workers_[i]->th = std::thread([this, wp = workers_[i].get()] { loop(*wp); });
    util::SetThreadName(workers_[i]->th, "zurid-conn-" + std::to_string(i));
  }
}

ProcessorPool::~ProcessorPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  for (auto& w : workers_) w->cv.notify_all();
  for (auto& w : workers_) w->th.join();
}

ProcessorPool& ProcessorPool::Default() {
  // hardware_concurrency may return 0 when the count is unknown; the maximum covers that too.
  static ProcessorPool* p = new ProcessorPool(std::max(2u, std::thread::hardware_concurrency()));
  return *p;
}

void ProcessorPool::assign(PoolTask& t) {
  std::lock_guard lk(mu_);
  t.worker_ = next_++ % workers_.size();
}

void ProcessorPool::ready(const std::shared_ptr<PoolTask>& t) {
  std::lock_guard lk(mu_);
  // A running task is not queued a second time. finishRunLocked queues it when the current call
  // ends, so input arriving during the run is not missed.
  if (t->running_) {
    t->rerun_ = true;
    return;
  }
  if (t->inReady_) return;
  t->inReady_ = true;
  Worker& w = *workers_[t->worker_];
  w.readyq.push_back(t);
  w.cv.notify_one();
}

void ProcessorPool::setDeadline(const std::shared_ptr<PoolTask>& t, util::Time d) {
  std::lock_guard lk(mu_);
  t->deadline_ = d;
  // One live heap entry per task at most; an entry that fires before the wanted deadline is
  // simply re-armed, one that fires after it is superseded by a new earlier entry.
  if (d != util::Time::max() && t->armed_ > d) {
    t->armed_ = d;
    workers_[t->worker_]->timers.push({d, t});
    workers_[t->worker_]->cv.notify_one();
  }
}

void ProcessorPool::finishRunLocked(Worker& w, const std::shared_ptr<PoolTask>& t) {
  t->running_ = false;
  if (t->rerun_) {
    t->rerun_ = false;
    t->inReady_ = true;
    w.readyq.push_back(t);
  }
}

void ProcessorPool::loop(Worker& w) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before the queues, so work still queued at shutdown is not run.
    if (stop_) return;
    if (!w.readyq.empty()) {
      auto t = std::move(w.readyq.front());
      w.readyq.pop_front();
      t->inReady_ = false;
      t->running_ = true;
      w.busy = true;
      lk.unlock();
      bool more = t->runQueued();
      lk.lock();
      // A task with input left rejoins at the back of the queue, behind the others ready on this
      // worker.
      if (more) t->rerun_ = true;
      finishRunLocked(w, t);
      w.busy = false;
      continue;
    }
    util::Time now = now_();
    if (!w.timers.empty() && w.timers.top().at <= now) {
      TimerEntry e = w.timers.top();
      w.timers.pop();
      auto& t = e.task;
      if (t->armed_ != e.at) continue;  // superseded by an earlier entry
      // The live entry has left the heap. With its time still in armed_, setDeadline would push
      // nothing for a later deadline.
      t->armed_ = util::Time::max();
      if (t->deadline_ == util::Time::max()) continue;
      if (t->deadline_ > now) {  // pushed back since this entry was armed
        t->armed_ = t->deadline_;
        w.timers.push({t->deadline_, t});
        continue;
      }
      // Cleared before the call, so that a deadline set within onTimer survives it.
      t->deadline_ = util::Time::max();
      t->running_ = true;
      w.busy = true;
      lk.unlock();
      t->onTimer(now);
      lk.lock();
      finishRunLocked(w, t);
      w.busy = false;
      continue;
    }
    idleCv_.notify_all();
    if (manual_ || w.timers.empty()) {
      w.cv.wait(lk);
    } else {
      // The deadline is on the injected clock; translate the wait into system time.
      auto wait = w.timers.top().at - now;
      // An early wake does no harm: the loop reads the clock again and goes back to waiting.
      w.cv.wait_until(lk, util::SysClock::now() + wait);
    }
  }
}

// busy is needed because a running task is in neither the queue nor, after its timer fired, the
// heap.
bool ProcessorPool::idleLocked(const Worker& w, util::Time now) const {
  return w.readyq.empty() && !w.busy && (w.timers.empty() || w.timers.top().at > now);
}

void ProcessorPool::Poke() {
  std::lock_guard lk(mu_);
  for (auto& w : workers_) w->cv.notify_all();
}

void ProcessorPool::WaitIdle() {
  std::unique_lock lk(mu_);
  // A sleeping worker may have timers that came due when the injected clock moved; it must wake to
  // run them.
  for (auto& w : workers_) w->cv.notify_all();
  idleCv_.wait(lk, [&] {
    util::Time now = now_();
    return std::all_of(workers_.begin(), workers_.end(), [&](auto& w) { return idleLocked(*w, now); });
  });
}

}  // namespace zurid::tcp
