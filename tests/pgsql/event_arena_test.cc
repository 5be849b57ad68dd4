// Events made in the decoding thread's arena: a slot is never handed out while its event lives,
// events freed on other threads give their slots back, and a thread's arena outlives it.
#include "pgsql/event_arena.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "util/chan.h"

namespace zurid::pgsql {
namespace {

TEST(EventArena, LiveEventsNeverShareMemory) {
  // One event held across several turns of the ring, the rest dropped at once.
  auto held = MakeEvent();
  held->SetText("held");
  std::set<const void*> seen;
  for (std::size_t i = 0; i < 3 * EventArena::kSlots; ++i) {
    auto e = MakeEvent();
    EXPECT_NE(e.get(), held.get());
    e->SetText("x");
    seen.insert(e.get());
  }
  EXPECT_EQ(held->Text(), "held");
  // The ring's slots came round again instead of new memory each time.
  EXPECT_LE(seen.size(), EventArena::kSlots + 2);  // + one passed-over slot per turn from the heap
}

TEST(EventArena, EventsFreedOnAnotherThread) {
  util::Chan<EventPtr> q(64);
  std::thread consumer([&] {
    while (auto e = q.recv()) EXPECT_EQ((*e)->QueryID(), (*e)->AffectedRows());
  });
  for (uint64_t i = 0; i < 5 * EventArena::kSlots; ++i) {
    auto e = MakeEvent();
    e->query = e->affectedRows = i;
    q.send(std::move(e));
  }
  q.close();
  consumer.join();
}

TEST(EventArena, EventsOutliveTheThreadThatMadeThem) {
  std::vector<EventPtr> kept;
  for (int round = 0; round < 3; ++round) {
    std::thread maker([&] {
      for (int i = 0; i < 10; ++i) {
        auto e = MakeEvent();
        e->SetText("made by a thread that ends");
        kept.push_back(std::move(e));
      }
    });
    maker.join();
  }
  for (const auto& e : kept) EXPECT_EQ(e->Text(), "made by a thread that ends");
  kept.clear();
  // A later thread takes a spare arena over and makes events in it as usual.
  std::thread later([] { EXPECT_EQ(MakeEvent()->Text(), ""); });
  later.join();
}

}  // namespace
}  // namespace zurid::pgsql
