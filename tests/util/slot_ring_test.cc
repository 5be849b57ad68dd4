// Objects made in a thread's ring of slots: a slot is never handed out while its object lives,
// objects freed on other threads give their slots back, and a ring outlives its thread.
#include "util/slot_ring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/chan.h"

namespace zurid::util {
namespace {

struct Thing {
  explicit Thing(std::string t = "") : text(std::move(t)) {}
  std::string text;
  uint64_t a = 0, b = 0;
};
constexpr std::size_t kSlots = 64;
using Ring = SlotRing<kSharedSlotBytes<Thing>, kSlots>;

TEST(SlotRing, LiveObjectsNeverShareMemory) {
  // One object held across several turns of the ring, the rest dropped at once.
  auto held = MakeSharedInRing<Thing, kSlots>("held");
  std::set<const void*> seen;
  for (std::size_t i = 0; i < 3 * kSlots; ++i) {
    auto t = MakeSharedInRing<Thing, kSlots>("x");
    EXPECT_NE(t.get(), held.get());
    seen.insert(t.get());
  }
  EXPECT_EQ(held->text, "held");
  // The slots came round again instead of new memory each time; the held slot was passed over
  // (one allocation from the heap per turn).
  EXPECT_LE(seen.size(), kSlots + 2);
}

TEST(SlotRing, AFreedSlotIsHandedOutAgainWhileItIsRecent) {
  // Made and dropped one after another, as the decoder does with the events it counts itself:
  // every object takes the memory of the one before.
  const void* first = nullptr;
  for (int i = 0; i < 10; ++i) {
    auto t = MakeSharedInRing<Thing, kSlots>("one at a time");
    if (!first) first = t.get();
    EXPECT_EQ(t.get(), first) << i;
  }
  // With a few held (connections waiting for their answers), the one freed comes back.
  std::vector<std::shared_ptr<Thing>> held;
  for (int i = 0; i < 5; ++i) held.push_back(MakeSharedInRing<Thing, kSlots>("held"));
  const void* freed = held[2].get();
  held[2].reset();
  auto again = MakeSharedInRing<Thing, kSlots>("again");
  EXPECT_EQ(again.get(), freed);
  again.reset();
  // With more held than the recent slots tried, the ring moves on: new slots, never a held one.
  held.clear();
  std::set<const void*> live;
  for (std::size_t i = 0; i < kSlots - 1; ++i) {
    held.push_back(MakeSharedInRing<Thing, kSlots>("all held"));
    EXPECT_TRUE(live.insert(held.back().get()).second) << i;
  }
}

TEST(SlotRing, LargerObjectsGoToTheHeap) {
  auto& ring = Ring::ForThisThread();
  void* big = ring.Allocate(Ring::kSlotBytes + 1);
  void* small = ring.Allocate(8);
  EXPECT_NE(big, small);
  ring.Deallocate(big, Ring::kSlotBytes + 1);
  ring.Deallocate(small, 8);
}

TEST(SlotRing, ObjectsFreedOnAnotherThread) {
  Chan<std::shared_ptr<const Thing>> q(8);
  std::thread consumer([&] {
    while (auto t = q.recv()) EXPECT_EQ((*t)->a, (*t)->b);
  });
  for (uint64_t i = 0; i < 20 * kSlots; ++i) {
    auto t = MakeSharedInRing<Thing, kSlots>();
    t->a = t->b = i;
    q.send(std::move(t));
  }
  q.close();
  consumer.join();
}

TEST(SlotRing, ObjectsOutliveTheThreadThatMadeThem) {
  std::vector<std::shared_ptr<Thing>> kept;
  for (int round = 0; round < 3; ++round) {
    std::thread maker([&] {
      for (int i = 0; i < 10; ++i)
        kept.push_back(MakeSharedInRing<Thing, kSlots>("made by a thread that ends"));
    });
    maker.join();
  }
  for (const auto& t : kept) EXPECT_EQ(t->text, "made by a thread that ends");
  kept.clear();
  // A later thread takes a spare ring over and makes objects in it as usual.
  std::thread later([] {
    auto t = MakeSharedInRing<Thing, kSlots>("later");
    EXPECT_EQ(t->text, "later");
  });
  later.join();
}

struct Reused {
  std::string text;
  uint64_t a = 0, b = 0;
  void Recycle() {
    text.clear();  // keeps its storage
    a = b = 0;
  }
};
using Reuse = ReuseRing<Reused, kSlots>;

TEST(ReuseRing, ObjectsComeBackRecycledKeepingTheirStorage) {
  auto held = Reuse::ForThisThread().Take();
  held->text = "held";
  std::set<const void*> seen;
  std::size_t withStorage = 0;
  for (std::size_t i = 0; i < 3 * kSlots; ++i) {
    auto o = Reuse::ForThisThread().Take();
    EXPECT_NE(o.get(), held.get());
    EXPECT_TRUE(o->text.empty() && o->a == 0) << i;  // nothing of its last use
    withStorage += o->text.capacity() >= 100;
    o->text.assign(100, 'x');
    o->a = i;
    seen.insert(o.get());
  }
  EXPECT_EQ(held->text, "held");
  EXPECT_LE(seen.size(), kSlots + 2);  // the held slot was passed over once a turn
  EXPECT_GE(withStorage, kSlots);      // the later turns found the texts' storage there
}

TEST(ReuseRing, ObjectsReleasedOnAnotherThread) {
  Chan<std::shared_ptr<const Reused>> q(8);
  std::thread consumer([&] {
    while (auto o = q.recv()) EXPECT_EQ((*o)->a, (*o)->b);
  });
  for (uint64_t i = 1; i <= 20 * kSlots; ++i) {
    auto o = Reuse::ForThisThread().Take();
    EXPECT_EQ(o->a, 0u);
    o->a = o->b = i;
    q.send(std::move(o));
  }
  q.close();
  consumer.join();
}

}  // namespace
}  // namespace zurid::util
