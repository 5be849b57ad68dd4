#pragma once
// TaskGroup: the threads of a process, owned. Every task is a named thread (the name shows in
// `top -H`, `ps -L` and the thread dumps of the profiler) whose body gets a stop token; nothing
// is detached, so nothing outlives the group.
//
// Tasks are started consumers first and stopped in the reverse order, producers first: each
// stop step runs the task's stop action (by default a stop request; a task that reads a queue
// closes that queue instead, so that it drains what is left), then joins the task. A queue that
// several tasks feed is closed by its consumer's stop action, which runs only once every one of
// its producers (started after it) has been joined: nothing is lost at shutdown and nobody
// waits on a queue that nobody reads.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/deadline.h"

namespace zurid::util {

// Waits until `deadline` (of the system clock: periodic work falls on whole seconds of the wall
// clock) or until a stop is requested: true at the deadline, false on the stop request.
bool SleepUntil(const std::stop_token& stop, Time deadline);

// Names the calling thread, or `thread` (the kernel keeps 15 bytes; longer names are cut). A
// thread is best named by its creator before the creator goes on: until then it shows the
// creator's name.
void SetThreadName(std::string_view name);
void SetThreadName(std::thread& thread, std::string_view name);

class TaskGroup {
 public:
  using Body = std::function<void(std::stop_token)>;
  using Step = std::function<void()>;

  TaskGroup() = default;
  ~TaskGroup();  // Stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread called `name`. `stop` (optional) is what makes the body
  // return, e.g. closing its input queue; the stop request on its token is always made too.
  void Start(std::string name, Body body, Step stop = {});

  // A stop step of its own, run in reverse order like a task's: for what the group does not
  // run itself (a queue fed by a thread outside the group, a flush after the tasks ended).
  void OnStop(Step step);

  // Stops every task, the last started first, running each stop action and joining the task
  // before the next one. Idempotent; must not be called from a task of the group.
  void Stop();

  // The names of the running tasks, in start order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    std::jthread thread;  // not joinable for a pure stop step
    Step stop;
  };
  std::vector<Entry> entries_;
};

}  // namespace zurid::util
