#pragma once
// List: a doubly linked ring of 64-bit values whose nodes live in one array sized at creation
// and are addressed by 32-bit indexes, so the caller can keep a node's index and move or remove
// it in constant time. Nothing is allocated after New. Not thread-safe: callers serialise.
// The arrays are zero pages made ready lazily: a list sized for many thousands of entries costs
// only the pages its entries reach.
#include <cstdint>
#include <tuple>

#include "util/zeroed_array.h"

namespace zurid::util {

class List {
 public:
  using ElemType = uint64_t;
  using IdxType = uint32_t;
  static constexpr IdxType kNil = 0xFFFFFFFF;

  // Capacity 0 is a programming error (throws util::Panic "invalid list capacity").
  static List New(IdxType capacity);

  List(List&&) noexcept = default;
  List& operator=(List&&) noexcept = default;

  void Init();
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t(capacity_) - int64_t(length_); }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // The list must not be full (check IsFull first).
  IdxType PushBack(ElemType val);
  IdxType PushFront(ElemType val);

  struct ForceResult {
    IdxType newIdx;
    IdxType evictedIdx;
    ElemType evictedElem;
  };
  // Safe on a full list: evicts the front (ForceBack) or the back (ForceFront) first.
  ForceResult ForceBack(ElemType val);
  ForceResult ForceFront(ElemType val);

  void MoveToBack(IdxType idx);
  void MoveToFront(IdxType idx);
  IdxType Front() const { return firstIdx_; }
  IdxType Back() const { return length_ == 0 ? kNil : node_[firstIdx_].prev; }

  // A free slot is a programming error (util::Panic).
  ElemType Get(IdxType idx) const;
  ElemType Remove(IdxType idx);

 private:
  struct TNode {
    ElemType val;
    IdxType prev;
    IdxType next;
  };
  explicit List(IdxType capacity);
  void unlink(IdxType idx);
  void linkBeforeHead(IdxType idx);

  // A node never handed out (at or above highWater_) or given back (next == kNil) is free.
  bool isFree(IdxType idx) const { return idx >= highWater_ || node_[idx].next == kNil; }

  ZeroedArray<TNode> node_;
  // The free indexes from position length_ on, each stored plus one; a zero at position k (never
  // written) stands for index k itself. Fresh indexes are thus handed out in order, and every
  // index at or above highWater_ was never handed out.
  ZeroedArray<IdxType> freelist_;
  IdxType firstIdx_ = kNil;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
  IdxType highWater_ = 0;  // the longest the list has been
};

}  // namespace zurid::util
