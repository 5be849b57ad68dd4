#pragma once
// Lru: a bounded set of 64-bit values that remembers the most recently pushed ones; a full set
// evicts exactly its least recently pushed value per new value. The value→node map is an
// open-addressing table sized at creation, so like the list it allocates nothing afterwards.
#include <cstdint>
#include <utility>

#include "util/index_list.h"
#include "util/zeroed_array.h"

namespace zurid::util {

enum PushStatus : uint8_t {
  PushAdded = 0,    // new value added, nothing evicted
  PushPresent = 1,  // already present, now the most recently used
  PushEvicted = 2,  // new value added, the least recently used one evicted
};

class Lru {
 public:
  using ElemType = List::ElemType;
  using IdxType = List::IdxType;

  // The capacity is narrowed to 32 bits; 0 is a programming error (util::Panic).
  static Lru New(int64_t capacity) { return Lru(static_cast<IdxType>(capacity)); }

  void Init();
  bool Exists(ElemType elem) const { return find(elem) != kNoSlot; }
  // Returns (evicted value, status); the value is meaningful only with PushEvicted.
  std::pair<ElemType, PushStatus> Push(ElemType elem);
  bool Evict(ElemType elem);
  IdxType Len() const { return list_.Len(); }

 private:
  // On zero pages (see ZeroedArray): a zero `node` marks an empty slot.
  struct Slot {
    ElemType key;
    IdxType node;  // the value's list index plus one
  };
  static constexpr uint64_t kNoSlot = ~uint64_t(0);

  explicit Lru(IdxType capacity);
  uint64_t home(ElemType key) const;
  uint64_t find(ElemType key) const;
  void insert(ElemType key, IdxType idx);
  void erase(uint64_t pos);

  List list_;
  ZeroedArray<Slot> table_;
  uint64_t mask_ = 0;
};

}  // namespace zurid::util
