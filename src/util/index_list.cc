/*
 * Keeps the live nodes in a ring through node_, with firstIdx_ naming the front and the front's
 * prev the back. freelist_ works as a stack whose top is at length_: PushBack takes an index from
 * there and Remove puts one back. The other operations build on these two or relink nodes in
 * place, so an index stays valid until its node is removed or Init is called.
 */
#include "util/index_list.h"

#include "util/panic.h"

namespace zurid::util {

List::List(IdxType capacity) : node_(capacity), freelist_(capacity), capacity_(capacity) {}

List List::New(IdxType capacity) {
  // With capacity 0 the list would be empty and full at once, and ForceBack would have nothing to
  // evict.
  if (capacity == 0) throw util::Panic("invalid list capacity");
  return List(capacity);
}

void List::Init() {
  // Only what the list has reached was ever written.
  for (IdxType i = 0; i < highWater_; i++) {
    freelist_[i] = 0;
    node_[i] = TNode{};
  }
  highWater_ = 0;
  firstIdx_ = kNil;
  length_ = 0;
}

List::IdxType List::PushBack(ElemType val) {
  // After three pushes (0, 1, 2), Remove(1) stores 2 at position 2, and the next push reads it and
  // reuses index 1.
  const IdxType stored = freelist_[length_];
  const IdxType idx = stored != 0 ? stored - 1 : length_;
  node_[idx].val = val;
  length_++;
  if (length_ > highWater_) highWater_ = length_;
  if (length_ == 1) {
    // A lone node links to itself, so linkBeforeHead needs no special case for one.
    node_[idx].prev = node_[idx].next = idx;
    firstIdx_ = idx;
  } else {
    linkBeforeHead(idx);
  }
  return idx;
}

List::IdxType List::PushFront(ElemType val) {
  IdxType idx = PushBack(val);
  // The place before the head is both ends of the ring; moving firstIdx_ alone decides which.
  firstIdx_ = idx;
  return idx;
}

List::ForceResult List::ForceBack(ElemType val) {
  ForceResult r{kNil, kNil, 0};
  if (IsFull()) {
    r.evictedIdx = firstIdx_;
    r.evictedElem = Remove(firstIdx_);
  }
  // After an eviction the new node gets the evicted index, the last one freed. Test evictedIdx
  // against kNil, since an evictedElem of 0 may be a real value.
  r.newIdx = PushBack(val);
  return r;
}

List::ForceResult List::ForceFront(ElemType val) {
  ForceResult r{kNil, kNil, 0};
  if (IsFull()) {
    r.evictedIdx = Back();
    r.evictedElem = Remove(r.evictedIdx);
  }
  r.newIdx = PushFront(val);
  return r;
}

// Inserts a detached node between the tail and the head, i.e. as the new back.
void List::linkBeforeHead(IdxType idx) {
  IdxType head = firstIdx_;
  IdxType tail = node_[head].prev;
  node_[idx].prev = tail;
  node_[idx].next = head;
  node_[tail].next = idx;
  node_[head].prev = idx;
}

// Leaves firstIdx_ and the node's own links alone, so callers must not leave idx as the front.
void List::unlink(IdxType idx) {
  IdxType prev = node_[idx].prev, next = node_[idx].next;
  node_[prev].next = next;
  node_[next].prev = prev;
}

void List::MoveToBack(IdxType idx) {
  IdxType head = firstIdx_;
  IdxType tail = node_[head].prev;
  if (idx == tail) return;
  if (idx == head) {
    // The ring needs no relinking: rotating the front makes the old front the back.
    firstIdx_ = node_[head].next;
    return;
  }
  unlink(idx);
  linkBeforeHead(idx);
}

void List::MoveToFront(IdxType idx) {
  if (idx == firstIdx_) return;
  unlink(idx);
  linkBeforeHead(idx);
  firstIdx_ = idx;
}

List::ElemType List::Get(IdxType idx) const {
  if (isFree(idx)) throw util::Panic("Get with invalid idx");
  return node_[idx].val;
}

List::ElemType List::Remove(IdxType idx) {
  if (length_ == 0 || isFree(idx)) throw util::Panic("Remove and item not present");
  length_--;
  freelist_[length_] = idx + 1;
  if (length_ == 0) {
    firstIdx_ = kNil;
  } else {
    // Must run before next is overwritten with kNil, the mark isFree looks for.
    if (firstIdx_ == idx) firstIdx_ = node_[idx].next;
    unlink(idx);
  }
  node_[idx].next = kNil;
  return node_[idx].val;
}

}  // namespace zurid::util
