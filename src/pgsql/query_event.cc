#include "pgsql/query_event.h"

namespace zurid::pgsql {

const std::string& QueryEvent::Text() const {
  if (!uncooked_) return text_;
  std::call_once(once_, [this] {
    text_ = uncooked_->String();
    built_.store(true, std::memory_order_release);
  });
  return text_;
}

bool QueryEvent::TextIsEmpty() const {
  if (!uncooked_) return text_.empty();
  // Before the build, a producer is there: a text may come. After it, text_ is final.
  if (!built_.load(std::memory_order_acquire)) return false;
  return text_.empty();
}

}  // namespace zurid::pgsql
