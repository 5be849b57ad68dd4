#include "util/task_group.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zurid::util {

bool SleepUntil(const std::stop_token& stop, Time deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

namespace {
void nameThread(pthread_t t, std::string_view name) {
  char buf[16] = {};  // 15 bytes and the terminator: what the kernel keeps
  name.copy(buf, sizeof buf - 1);
  (void)pthread_setname_np(t, buf);
}
}  // namespace

void SetThreadName(std::string_view name) { nameThread(pthread_self(), name); }
void SetThreadName(std::thread& thread, std::string_view name) { nameThread(thread.native_handle(), name); }

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::Start(std::string name, Body body, Step stop) {
  // Named twice on purpose: by the thread before its body runs (the body may ask its own name) and by
  // the creator before it goes on (a listing of the process taken right after Start sees the name).
  std::jthread t([body = std::move(body), name](std::stop_token token) {
    nameThread(pthread_self(), name);
    body(std::move(token));
  });
  nameThread(t.native_handle(), name);
  entries_.push_back(Entry{std::move(name), std::move(t), std::move(stop)});
}

void TaskGroup::OnStop(Step step) { entries_.push_back(Entry{"", std::jthread(), std::move(step)}); }

void TaskGroup::Stop() {
  while (!entries_.empty()) {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    if (e.thread.joinable()) e.thread.request_stop();
    if (e.stop) e.stop();
    if (e.thread.joinable()) e.thread.join();
  }
}

std::vector<std::string> TaskGroup::Names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.thread.joinable()) out.push_back(e.name);
  return out;
}

}  // namespace zurid::util
