#include "pgsql/event_arena.h"

#include <mutex>
#include <new>
#include <vector>

namespace zurid::pgsql {
namespace {

// Arenas are never freed: events made in one may outlive its thread. Those whose thread has
// ended wait here for the next decoding thread. The list itself is never destroyed either, so
// no arena goes away under an event that a consumer still holds at process exit.
struct Spare {
  std::mutex mu;
  std::vector<EventArena*> arenas;
};
Spare& spare() {
  static Spare* s = new Spare;
  return *s;
}

}  // namespace

// Holds the thread's arena for as long as the thread lives.
struct ArenaLease {
  EventArena* arena;
  ArenaLease() {
    Spare& s = spare();
    std::lock_guard lk(s.mu);
    if (!s.arenas.empty()) {
      arena = s.arenas.back();
      s.arenas.pop_back();
    } else {
      arena = new EventArena;
      arena->slots_.reset(new EventArena::Slot[EventArena::kSlots]);
    }
  }
  ~ArenaLease() {
    Spare& s = spare();
    std::lock_guard lk(s.mu);
    s.arenas.push_back(arena);
  }
};

EventArena& EventArena::ForThisThread() {
  thread_local ArenaLease lease;
  return *lease.arena;
}

void* EventArena::Allocate(std::size_t n) {
  Slot& s = slots_[next_];
  next_ = (next_ + 1) % kSlots;  // a slot held for long is passed over, not waited for
  if (n <= kSlotBytes && !s.busy.load(std::memory_order_acquire)) {
    s.busy.store(true, std::memory_order_relaxed);
    return s.mem;
  }
  return ::operator new(n);
}

void EventArena::Deallocate(void* p, std::size_t n) noexcept {
  Slot* slot = slotOf(p);
  if (slot == nullptr) {
    ::operator delete(p, n);
    return;
  }
  // The event was destroyed before this; release publishes that to the next Allocate.
  slot->busy.store(false, std::memory_order_release);
}

}  // namespace zurid::pgsql
