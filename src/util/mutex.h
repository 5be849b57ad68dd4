#pragma once
// A mutex the compiler can reason about: with clang's -Wthread-safety (scripts/lint turns it
// on), a member marked ZURID_GUARDED_BY(mu_) that is touched without holding mu_ is an error.
// GCC ignores the annotations. Use util::Mutex and util::Lock for state guarded by hand;
// condition variables wait on Lock::native().
#include <mutex>

#if defined(__clang__)
#define ZURID_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZURID_THREAD_ANNOTATION(x)
#endif

#define ZURID_CAPABILITY(x) ZURID_THREAD_ANNOTATION(capability(x))
#define ZURID_SCOPED_CAPABILITY ZURID_THREAD_ANNOTATION(scoped_lockable)
#define ZURID_GUARDED_BY(x) ZURID_THREAD_ANNOTATION(guarded_by(x))
#define ZURID_REQUIRES(...) ZURID_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZURID_ACQUIRE(...) ZURID_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZURID_RELEASE(...) ZURID_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZURID_EXCLUDES(...) ZURID_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZURID_NO_ANALYSIS ZURID_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zurid::util {

class ZURID_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZURID_ACQUIRE() { m_.lock(); }
  void unlock() ZURID_RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope (or until unlock()).
class ZURID_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) ZURID_ACQUIRE(m) : lk_(m.native()) {}
  ~Lock() ZURID_RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void unlock() ZURID_RELEASE() { lk_.unlock(); }
  // For condition_variable::wait; the mutex is held again whenever wait returns.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace zurid::util
