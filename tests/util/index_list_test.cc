/*
 * Checks a fixed-capacity list that hands out slot indexes for its values, and the
 * least-recently-used set tested along with it. Small tests trace exact indexes, orders and
 * failures by hand. Two randomized tests then run long operation sequences next to a plain vector
 * ordered front to back, or least recent first, and compare after the operations. Their fixed
 * seeds make a failure repeatable.
 */
#include "util/index_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "util/lru.h"
#include "util/panic.h"

namespace zurid::util {
namespace {

// Drains a list front to back (destructive).
std::vector<uint64_t> Drain(List& l) {
  std::vector<uint64_t> out;
  while (!l.IsEmpty()) out.push_back(l.Remove(l.Front()));
  return out;
}

TEST(IndexList, PushIndexesFrontBackAndSlotReuse) {
  List l = List::New(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(11), 1u);
  EXPECT_EQ(l.PushBack(12), 2u);
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(l.Back(), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0);
  EXPECT_EQ(l.Remove(1), 11u);
  EXPECT_EQ(l.SpaceLeft(), 1);
  EXPECT_EQ(l.PushBack(13), 1u);  // last freed slot first
  // An index says nothing about position: 13 sits in slot 1 but drains last.
  EXPECT_EQ(Drain(l), (std::vector<uint64_t>{10, 12, 13}));
}

TEST(IndexList, MovesAndForce) {
  List l = List::New(3);
  // The comma operator runs these left to right, so a, b and c get slots 0, 1 and 2, which the
  // moves below rely on.
  l.PushBack('a'), l.PushBack('b'), l.PushBack('c');
  l.MoveToBack(0);  // pure rotation: b c a
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Back(), 0u);
  l.MoveToBack(0);  // already the back
  EXPECT_EQ(l.Front(), 1u);
  l.MoveToBack(2);  // middle: b a c
  EXPECT_EQ(l.Back(), 2u);
  l.MoveToFront(2);  // c b a
  EXPECT_EQ(l.Front(), 2u);
  EXPECT_EQ(l.Back(), 0u);
  // A forced insert into a full list evicts at the opposite end and takes over the freed slot, so
  // both indexes are 2. An index kept for the evicted value now refers to the new one.
  auto r = l.ForceBack('d');  // evicts front c (slot 2): b a d
  EXPECT_EQ(r.evictedIdx, 2u);
  EXPECT_EQ(r.newIdx, 2u);
  EXPECT_EQ(r.evictedElem, uint64_t('c'));
  auto f = l.ForceFront('e');  // evicts back d: e b a
  EXPECT_EQ(f.evictedElem, uint64_t('d'));
  EXPECT_EQ(l.Front(), f.newIdx);
  EXPECT_EQ(Drain(l), (std::vector<uint64_t>{'e', 'b', 'a'}));
}

TEST(IndexList, ForceOnFreeRoomEvictsNothing) {
  List l = List::New(2);
  auto r = l.ForceBack(5);
  // The index is what tells that nothing was evicted; an evicted element of 0 could just as well
  // be a stored value.
  EXPECT_EQ(r.evictedIdx, List::kNil);
  EXPECT_EQ(r.evictedElem, 0u);
  EXPECT_EQ(l.PushFront(4), 1u);
  EXPECT_EQ(Drain(l), (std::vector<uint64_t>{4, 5}));
}

TEST(IndexList, RemoveOnlyNodeAndFailures) {
  EXPECT_THROW(List::New(0), util::Panic);
  List l = List::New(2);
  EXPECT_THROW(l.Remove(0), util::Panic);
  EXPECT_THROW(l.Get(0), util::Panic);
  auto i = l.PushBack(7);
  EXPECT_EQ(l.Get(i), 7u);
  EXPECT_EQ(l.Remove(i), 7u);
  EXPECT_EQ(l.Front(), List::kNil);
  EXPECT_EQ(l.Back(), List::kNil);
  // A freed index is refused like one that was never handed out, even though it was valid a moment
  // ago.
  EXPECT_THROW(l.Remove(i), util::Panic);
  try {
    l.Get(1);
  } catch (const util::Panic& p) {
    EXPECT_STREQ(p.what(), "Get with invalid idx");
  }
  l.PushBack(1), l.PushBack(2);
  // A reset drops both values and starts handing out slots from 0 again.
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.PushBack(3), 0u);
}

// Random operations against a reference deque keep the ring consistent, hand out each index
// to one value at a time, and tell taken indexes from free ones (also after a reset).
TEST(IndexList, RandomAgainstReference) {
  std::mt19937 rng(7);
  List l = List::New(16);
  std::vector<std::pair<uint32_t, uint64_t>> ref;  // (idx, val) front to back
  for (int step = 0; step < 20000; step++) {
    if (step % 97 == 0) {
      std::set<uint32_t> taken;
      for (const auto& [idx, val] : ref) {
        ASSERT_TRUE(taken.insert(idx).second) << "index " << idx << " handed out twice";
        ASSERT_EQ(l.Get(idx), val);
      }
      // All 16 slots are covered: those missing from the reference must be refused, so a free slot
      // can't pass for a taken one.
      for (uint32_t idx = 0; idx < 16; idx++) {
        if (!taken.count(idx)) {
          EXPECT_THROW(l.Get(idx), util::Panic);
        }
      }
    }
    // This happens four times in the run, first at step 4998 and last at step 19995.
    if (step % 4999 == 4998) {
      l.Init();
      ref.clear();
    }
    // An operation whose condition fails, such as a push on a full list or a removal from an empty
    // one, is skipped, and the step just repeats the checks at the end. ForceBack needs no such
    // guard.
    int op = rng() % 5;
    uint64_t v = rng();
    if (op == 0 && !l.IsFull()) {
      ref.push_back({l.PushBack(v), v});
    } else if (op == 1) {
      auto r = l.ForceBack(v);
      if (r.evictedIdx != List::kNil) {
        ASSERT_EQ(ref.front().first, r.evictedIdx);
        ASSERT_EQ(ref.front().second, r.evictedElem);
        // The eviction is mirrored before the new value is appended, so the reference never
        // exceeds the capacity.
        ref.erase(ref.begin());
      }
      ref.push_back({r.newIdx, v});
    } else if (op == 2 && !ref.empty()) {
      size_t k = rng() % ref.size();
      auto e = ref[k];
      ASSERT_EQ(l.Remove(e.first), e.second);
      ref.erase(ref.begin() + k);
    } else if (op == 3 && !ref.empty()) {
      size_t k = rng() % ref.size();
      // Copied rather than referenced, because the entry is erased from the reference below.
      auto e = ref[k];
      l.MoveToBack(e.first);
      ref.erase(ref.begin() + k);
      // The same pair goes back in, since a move changes the order but leaves the value's index
      // alone.
      ref.push_back(e);
    } else if (op == 4 && !ref.empty()) {
      size_t k = rng() % ref.size();
      auto e = ref[k];
      l.MoveToFront(e.first);
      ref.erase(ref.begin() + k);
      ref.insert(ref.begin(), e);
    }
    ASSERT_EQ(l.Len(), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ(l.Front(), ref.front().first);
      ASSERT_EQ(l.Back(), ref.back().first);
    }
  }
}

TEST(Lru, PushStatusesAndEviction) {
  Lru lru = Lru::New(2);
  EXPECT_EQ(lru.Push(10).second, PushAdded);
  EXPECT_EQ(lru.Push(20).second, PushAdded);
  // Pushing 10 again makes it the most recent, which leaves 20 as the one that 30 pushes out. With
  // nothing evicted the first part is 0, so callers must go by the status.
  EXPECT_EQ(lru.Push(10), (std::pair<uint64_t, PushStatus>{0, PushPresent}));
  EXPECT_TRUE(lru.Exists(20));  // does not refresh 20
  EXPECT_EQ(lru.Push(30), (std::pair<uint64_t, PushStatus>{20, PushEvicted}));
  EXPECT_FALSE(lru.Exists(20));
  EXPECT_TRUE(lru.Evict(10));
  EXPECT_FALSE(lru.Evict(10));
  EXPECT_EQ(lru.Len(), 1u);
  lru.Init();
  EXPECT_FALSE(lru.Exists(30));
  EXPECT_EQ(lru.Push(0).second, PushAdded);  // 0 is an ordinary value
  EXPECT_TRUE(lru.Exists(0));
}

// Many colliding values with evictions and explicit removals keep the map exact.
TEST(Lru, RandomAgainstReference) {
  std::mt19937_64 rng(3);
  Lru lru = Lru::New(64);
  std::vector<uint64_t> ref;  // least recent first
  for (int step = 0; step < 50000; step++) {
    // Gives up to 399 distinct values (0 is the same shifted or not), far more than the 64 places,
    // so evictions are frequent. The shifted ones have their low 40 bits all zero.
    uint64_t v = (rng() % 200) << (rng() % 2 ? 40 : 0);
    if (rng() % 4 == 0) {
      auto it = std::find(ref.begin(), ref.end(), v);
      ASSERT_EQ(lru.Evict(v), it != ref.end());
      if (it != ref.end()) ref.erase(it);
      continue;
    }
    auto [ev, st] = lru.Push(v);
    // The reference has not been touched since the push, so it still shows the state the push met,
    // and that decides the expected status.
    auto it = std::find(ref.begin(), ref.end(), v);
    if (it != ref.end()) {
      ASSERT_EQ(st, PushPresent);
      // Erasing here and appending below moves the value to the most recent end, as a push of a
      // present value does.
      ref.erase(it);
    } else if (ref.size() == 64) {
      ASSERT_EQ(st, PushEvicted);
      ASSERT_EQ(ev, ref.front());
      ref.erase(ref.begin());
    } else {
      ASSERT_EQ(st, PushAdded);
    }
    ref.push_back(v);
    ASSERT_EQ(lru.Len(), ref.size());
  }
  // With the lengths already equal, finding every reference value means the set holds exactly
  // these.
  for (uint64_t v : ref) ASSERT_TRUE(lru.Exists(v));
}

}  // namespace
}  // namespace zurid::util
