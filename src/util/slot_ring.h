#pragma once
// SlotRing: memory for objects that one thread makes and any thread may drop, such as the query
// events of the capture path. A ring of fixed slots costs no allocator call, lock or shared free
// list. A slot is handed out again soonest after it is freed: the most recently handed-out slots
// are tried first, so that when the objects are dropped on the thread that made them (the
// decoder counts its events itself) one statement's event takes the memory of the one before,
// still in this core's cache; a ring swept slot by slot would touch a new line on every
// object. Only when all of those are still held (many connections waiting for their answers,
// objects held by other threads) does the ring move on to its next slot, passing over one still
// in use.
//
// One ring per thread and kind of object (taken over by a later thread when its thread ends);
// only that thread allocates, any thread may free. A slot still in use when its turn comes is
// passed over and the object goes to the general allocator, as does anything larger than a slot.
// Rings are never freed: objects made in one may outlive its thread.
#if defined(__SANITIZE_ADDRESS__)
#define ZURID_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZURID_LEAK_CHECKED 1
#endif
#endif
#ifdef ZURID_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "util/zeroed_array.h"

namespace zurid::util {

// How many of the most recently handed-out slots are tried before the ring's next one: more
// than the statements a few busy connections have waiting, few enough to stay a short scan.
inline constexpr std::size_t kRecentSlots = 16;

// Memory for a ring's slots, all bytes zero: pages the kernel gives on first touch, so that the
// slots a thread never reaches (with few connections, all but a few dozen) cost neither memory
// nor page faults. Never returned, as rings are never freed.
template <class Slot>
Slot* ZeroedSlots(std::size_t n) {
  void* p = MapZeroedPages(n * sizeof(Slot));
#ifdef ZURID_LEAK_CHECKED
  // The leak checker looks for pointers in its own heap, not in pages mapped here: what the
  // slots' objects point to (an event's texts) would look leaked without this.
  __lsan_register_root_region(p, n * sizeof(Slot));
#endif
  return static_cast<Slot*>(p);
}

// A slot's flag, set while its memory is handed out; a zero byte is a free slot.
inline std::atomic_ref<bool> Busy(bool& flag) { return std::atomic_ref<bool>(flag); }

// The slot to hand out from `slots` (a power of two of them), marked busy; null when the ring's
// next slot is still in use (the caller then goes to the general allocator). `next` is the
// ring's position, moved on only when no recent slot is free.
template <class Slot, std::size_t Slots>
Slot* ClaimSlot(Slot* slots, std::size_t& next) {
  static_assert((Slots & (Slots - 1)) == 0 && Slots > kRecentSlots);
  for (std::size_t k = 1; k <= kRecentSlots; ++k) {
    Slot& s = slots[(next - k) & (Slots - 1)];
    if (!Busy(s.busy).load(std::memory_order_acquire)) {
      Busy(s.busy).store(true, std::memory_order_relaxed);
      return &s;
    }
  }
  Slot& s = slots[next];
  next = (next + 1) & (Slots - 1);  // a slot held for long is passed over, not waited for
  if (Busy(s.busy).load(std::memory_order_acquire)) return nullptr;
  Busy(s.busy).store(true, std::memory_order_relaxed);
  return &s;
}

// The calling thread's ring of type Ring, for as long as the thread lives. Rings whose thread
// has ended wait for the next thread; they are never destroyed, so that no ring goes away under
// an object that another thread still holds at process exit.
template <class Ring>
class ThreadRings {
 public:
  static Ring& ForThisThread() {
    thread_local Lease lease;
    return *lease.ring;
  }

 private:
  struct Spare {
    std::mutex mu;
    std::vector<Ring*> rings;
  };
  static Spare& spare() {
    static Spare* s = new Spare;
    return *s;
  }
  struct Lease {
    Ring* ring;
    Lease() {
      Spare& s = spare();
      std::lock_guard lk(s.mu);
      if (s.rings.empty()) {
        ring = new Ring;
      } else {
        ring = s.rings.back();
        s.rings.pop_back();
      }
    }
    ~Lease() {
      Spare& s = spare();
      std::lock_guard lk(s.mu);
      s.rings.push_back(ring);
    }
  };
};

template <std::size_t SlotBytes, std::size_t Slots>
class SlotRing {
 public:
  static constexpr std::size_t kSlotBytes = SlotBytes, kSlots = Slots;

  // The calling thread's ring.
  static SlotRing& ForThisThread() { return ThreadRings<SlotRing>::ForThisThread(); }

  void* Allocate(std::size_t n) {
    if (n <= kSlotBytes)
      if (Slot* s = ClaimSlot<Slot, kSlots>(slots_, next_)) return s->mem;
    return ::operator new(n);
  }

  void Deallocate(void* p, std::size_t /*n*/) noexcept {
    Slot* slot = slotOf(p);
    if (slot == nullptr) {
      ::operator delete(p);
      return;
    }
    // The object was destroyed before this; release publishes that to the next Allocate.
    Busy(slot->busy).store(false, std::memory_order_release);
  }

 private:
  // The flag shares its cache line with the start of the object (for a shared object: its
  // reference counts, which the thread that frees it has just written anyway).
  struct alignas(64) Slot {
    bool busy;
    alignas(std::max_align_t) std::byte mem[kSlotBytes];
  };

  friend class ThreadRings<SlotRing>;
  SlotRing() : slots_(ZeroedSlots<Slot>(kSlots)) {}

  // The slot whose memory p is, or null when p came from the general allocator.
  Slot* slotOf(const void* p) const {
    const auto* b = reinterpret_cast<const std::byte*>(slots_);
    const auto* q = static_cast<const std::byte*>(p);
    if (q < b || q >= b + kSlots * sizeof(Slot)) return nullptr;
    return &slots_[static_cast<std::size_t>(q - b) / sizeof(Slot)];
  }

  Slot* slots_;
  std::size_t next_ = 0;
};

// The allocator that makes objects in the calling thread's ring; with std::allocate_shared the
// reference counts and the object share one slot.
template <class T, class Ring>
struct RingAllocator {
  using value_type = T;
  Ring* ring;
  explicit RingAllocator(Ring* r) : ring(r) {}
  template <class U>
  RingAllocator(const RingAllocator<U, Ring>& o) : ring(o.ring) {}
  T* allocate(std::size_t n) { return static_cast<T*>(ring->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ring->Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RingAllocator<U, Ring>& o) const {
    return ring == o.ring;
  }
};

// Slot size for a shared object of type T: the object and its reference counts.
template <class T>
inline constexpr std::size_t kSharedSlotBytes = (sizeof(T) + 64 + 63) / 64 * 64;

// A shared T made in the calling thread's ring of its kind.
template <class T, std::size_t Slots, class... A>
std::shared_ptr<T> MakeSharedInRing(A&&... args) {
  using Ring = SlotRing<kSharedSlotBytes<T>, Slots>;
  return std::allocate_shared<T>(RingAllocator<T, Ring>(&Ring::ForThisThread()), std::forward<A>(args)...);
}

// ReuseRing<T, Slots>: a thread's ring of objects that are made once and then used again, for
// objects whose strings and vectors would otherwise be allocated anew for every one of them (a
// query event's database, user and client texts). A slot keeps its object and the storage the
// object's members grew; T::Recycle() brings the object back to its fresh state (keeping what
// storage it chooses to keep) when its last holder lets go, on that holder's thread, so that what
// it refers to is released as early as a destructor would. Handed out, shared and freed as
// SlotRing's objects are: a recently freed slot first, and when none is free and the ring's next
// slot is still held, a fresh object from the general allocator.
template <class T, std::size_t Slots>
class ReuseRing {
 public:
  static ReuseRing& ForThisThread() { return ThreadRings<ReuseRing>::ForThisThread(); }

  // An object in its fresh state (as made, or as Recycle left it).
  std::shared_ptr<T> Take() {
    Slot* s = ClaimSlot<Slot, Slots>(slots_, next_);
    if (!s) return std::make_shared<T>();
    // A slot's object is made the first time the slot is handed out, by this thread (or the
    // one it handed the ring over to); it is never destroyed, as the ring is not.
    if (!s->made) {
      ::new (static_cast<void*>(s->object)) T();
      s->made = true;
    }
    return std::shared_ptr<T>(std::launder(reinterpret_cast<T*>(s->object)), Recycler{},
                              CountsAllocator<T>(s));
  }

 private:
  static constexpr std::size_t kCountsBytes = 64;

  struct alignas(64) Slot {
    bool busy;
    bool made;
    // The shared_ptr's reference counts, made for each hand-out.
    alignas(std::max_align_t) std::byte counts[kCountsBytes];
    alignas(T) std::byte object[sizeof(T)];
  };

  struct Recycler {
    void operator()(T* p) const noexcept { p->Recycle(); }
  };

  // Serves the one block of reference counts of one hand-out from its slot; their release is
  // the last thing done with the slot, so it gives the slot back.
  template <class U>
  struct CountsAllocator {
    using value_type = U;
    Slot* slot;
    explicit CountsAllocator(Slot* s) : slot(s) {}
    template <class V>
    CountsAllocator(const CountsAllocator<V>& o) : slot(o.slot) {}
    U* allocate(std::size_t n) {
      if (n * sizeof(U) <= kCountsBytes) return reinterpret_cast<U*>(slot->counts);
      return static_cast<U*>(::operator new(n * sizeof(U)));
    }
    void deallocate(U* p, std::size_t /*n*/) noexcept {
      if (reinterpret_cast<std::byte*>(p) != slot->counts) ::operator delete(p);
      // The object was recycled before this; release publishes that to the next Take.
      Busy(slot->busy).store(false, std::memory_order_release);
    }
    template <class V>
    bool operator==(const CountsAllocator<V>& o) const {
      return slot == o.slot;
    }
  };

  friend class ThreadRings<ReuseRing>;
  ReuseRing() : slots_(ZeroedSlots<Slot>(Slots)) {}

  Slot* slots_;
  std::size_t next_ = 0;
};

}  // namespace zurid::util
