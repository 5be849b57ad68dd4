#pragma once
// EventArena: the memory a decoding thread makes its query events in. Events are made on the
// capture path and dropped on consumer threads; through the general allocator each new event
// would reuse memory a consumer has just freed, which the capture thread then has to fetch back
// from the consumer's cache, several times per event. The arena hands out fixed slots in turn
// instead: a slot comes round again only after many other events, long after its consumer is
// done with it, and the capture thread writes through memory in one predictable sweep.
//
// One arena per decoding thread (taken over by a later thread when its thread ends); only that
// thread allocates, any thread may free. A slot still in use when its turn comes is skipped and
// the event goes to the general allocator.
#include <atomic>
#include <cstddef>
#include <memory>

#include "pgsql/query_event.h"

namespace zurid::pgsql {

class EventArena {
 public:
  // Room for an event with its shared-pointer bookkeeping.
  static constexpr std::size_t kSlotBytes = (sizeof(QueryEvent) + 64 + 63) / 64 * 64;
  static constexpr std::size_t kSlots = 2048;

  // The calling thread's arena.
  static EventArena& ForThisThread();

  void* Allocate(std::size_t n);
  void Deallocate(void* p, std::size_t n) noexcept;

 private:
  friend struct ArenaLease;
  EventArena() = default;

  // The flag shares its cache line with the event's reference counts, which the thread that
  // frees the event has just written anyway.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    alignas(std::max_align_t) std::byte mem[kSlotBytes];
  };
  // The slot whose memory p is, or null when p came from the general allocator.
  Slot* slotOf(const void* p) const {
    const auto* b = reinterpret_cast<const std::byte*>(slots_.get());
    const auto* q = static_cast<const std::byte*>(p);
    if (q < b || q >= b + kSlots * sizeof(Slot)) return nullptr;
    return &slots_[static_cast<std::size_t>(q - b) / sizeof(Slot)];
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t next_ = 0;
};

// The allocator that makes an event in its thread's arena (std::allocate_shared puts the
// reference counts and the event in one slot).
template <class T>
struct EventAllocator {
  using value_type = T;
  EventArena* arena;
  explicit EventAllocator(EventArena* a) : arena(a) {}
  template <class U>
  EventAllocator(const EventAllocator<U>& o) : arena(o.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena->Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const EventAllocator<U>& o) const {
    return arena == o.arena;
  }
};

// A new, empty event made in the calling thread's arena.
inline std::shared_ptr<QueryEvent> MakeEvent() {
  return std::allocate_shared<QueryEvent>(EventAllocator<QueryEvent>(&EventArena::ForThisThread()));
}

}  // namespace zurid::pgsql
