#include "tcp/connection_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "tcp/connection.h"

namespace zurid::tcp {
namespace {

// Inserts and removals at random against a reference map, with the table growing through
// several sizes and shrinking back to a few entries, so that probe runs wrap around the end of
// the array and removals shift entries back across it. Keys differ mostly in their low bits,
// as client ports do.
TEST(ConnectionTable, RandomAgainstReference) {
  ReassemblyConfig cfg;
  ConnectionTable table;
  std::unordered_map<TcpConnectionKey, std::shared_ptr<TcpConnection>> ref;
  std::mt19937_64 rng(7);
  auto check = [&] {
    ASSERT_EQ(table.size(), ref.size());
    for (const auto& [k, c] : ref) {
      const auto* found = table.find(k);
      ASSERT_NE(found, nullptr) << k;
      ASSERT_EQ(found->get(), c.get()) << k;
    }
    size_t seen = 0;
    table.forEach([&](const std::shared_ptr<TcpConnection>& c) {
      ++seen;
      ASSERT_EQ(ref.at(c->key), c);
    });
    ASSERT_EQ(seen, ref.size());
  };
  for (int round = 0; round < 6; ++round) {
    // Fill up to a size of this round's, then remove down to a handful.
    const size_t high = size_t(20) << round;
    const uint64_t keySpace = high * 3;
    for (int step = 0; step < 40000; ++step) {
      const bool growing = (step / 2000) % 2 == 0;
      const TcpConnectionKey key = (uint64_t(0x7f000001) << 16) | (rng() % keySpace);
      const bool insert = growing ? rng() % 4 != 0 : rng() % 4 == 0;
      if (insert && ref.size() < high) {
        if (ref.count(key)) continue;
        auto c = std::make_shared<TcpConnection>(key, nullptr, &cfg);
        ref.emplace(key, c);
        table.insert(key, c);
      } else {
        auto it = ref.find(key);
        auto taken = table.take(key);
        if (it == ref.end()) {
          ASSERT_EQ(taken, nullptr);
        } else {
          ASSERT_EQ(taken, it->second);
          ref.erase(it);
        }
      }
      if (step % 997 == 0) check();
    }
    check();
  }
  std::vector<std::shared_ptr<TcpConnection>> all;
  table.takeAll(all);
  EXPECT_EQ(all.size(), ref.size());
  EXPECT_TRUE(table.empty());
  for (const auto& [k, c] : ref) EXPECT_EQ(table.find(k), nullptr);
}

}  // namespace
}  // namespace zurid::tcp
