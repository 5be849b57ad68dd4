#include "util/lru.h"

namespace zurid::util {

Lru::Lru(IdxType capacity) : list_(List::New(capacity)) {
  // At most half full, so probe runs stay short.
  uint64_t size = 2;
  while (size < 2 * uint64_t(capacity)) size <<= 1;
  table_ = ZeroedArray<Slot>(size);
  mask_ = size - 1;
}

void Lru::Init() {
  list_.Init();
  table_.Clear();
}

uint64_t Lru::home(ElemType key) const {
  // Fibonacci hashing spreads keys that differ only in high or low bits.
  return (key * 0x9E3779B97F4A7C15ull) >> 20 & mask_;
}

uint64_t Lru::find(ElemType key) const {
  for (uint64_t p = home(key);; p = (p + 1) & mask_) {
    if (table_[p].node == 0) return kNoSlot;
    if (table_[p].key == key) return p;
  }
}

void Lru::insert(ElemType key, IdxType idx) {
  uint64_t p = home(key);
  while (table_[p].node != 0) p = (p + 1) & mask_;
  table_[p] = {key, idx + 1};
}

// Backward-shift deletion keeps every probe run unbroken without tombstones.
void Lru::erase(uint64_t pos) {
  uint64_t hole = pos;
  for (uint64_t p = (pos + 1) & mask_; table_[p].node != 0; p = (p + 1) & mask_) {
    uint64_t h = home(table_[p].key);
    // Move the entry into the hole unless its home lies cyclically in (hole, p].
    bool homeBetween = hole <= p ? (h > hole && h <= p) : (h > hole || h <= p);
    if (!homeBetween) {
      table_[hole] = table_[p];
      hole = p;
    }
  }
  table_[hole].node = 0;
}

std::pair<Lru::ElemType, PushStatus> Lru::Push(ElemType elem) {
  if (uint64_t p = find(elem); p != kNoSlot) {
    list_.MoveToBack(table_[p].node - 1);
    return {0, PushPresent};
  }
  auto r = list_.ForceBack(elem);
  ElemType evicted = 0;
  PushStatus st = PushAdded;
  if (r.evictedIdx != List::kNil) {
    erase(find(r.evictedElem));
    evicted = r.evictedElem;
    st = PushEvicted;
  }
  insert(elem, r.newIdx);
  return {evicted, st};
}

bool Lru::Evict(ElemType elem) {
  uint64_t p = find(elem);
  if (p == kNoSlot) return false;
  IdxType idx = table_[p].node - 1;
  erase(p);
  list_.Remove(idx);
  return true;
}

}  // namespace zurid::util
