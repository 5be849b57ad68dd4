#include "pgsql/query_event.h"

namespace zurid::pgsql {

const std::string& QueryEvent::Text() const {
  if (!uncooked_ || built_.load(std::memory_order_acquire)) return text_;
  // A plain mutex rather than std::call_once: the latter costs a system call per event.
  std::lock_guard lk(buildMu_);
  if (!built_.load(std::memory_order_relaxed)) {
    text_ = uncooked_->String();
    built_.store(true, std::memory_order_release);
  }
  return text_;
}

bool QueryEvent::TextIsEmpty() const {
  if (!uncooked_) return text_.empty();
  // Before the build, a producer is there: a text may come. After it, text_ is final.
  if (!built_.load(std::memory_order_acquire)) return false;
  return text_.empty();
}

}  // namespace zurid::pgsql
