/*
 * Checks big-endian integer reads and the lookup of zero-terminated strings in byte buffers, where
 * a missing terminator is reported as an error.
 */
#include "util/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace zurid::util {
namespace {

TEST(BytesTest, ReadNumberInt32BigEndian) {
  EXPECT_EQ(ReadNumber_int32_be(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}), -2);
  // Only the first four bytes count: 0x0102 is 258, and the trailing 0x99 is ignored.
  EXPECT_EQ(ReadNumber_int32_be(std::vector<uint8_t>{0x00, 0x00, 0x01, 0x02, 0x99}), 258);
  EXPECT_EQ(ReadNumber_int32_be(std::vector<uint8_t>{0x80, 0, 0, 0}), INT32_MIN);
}

TEST(BytesTest, CStrings) {
  std::vector<uint8_t> b = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
  auto s = GetCSlice(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);
  // The slice points into the input, so the buffer has to outlive it.
  EXPECT_EQ(s->data(), b.data());
  EXPECT_EQ(*GetCString(b), "abc");

  std::vector<uint8_t> none = {'a', 'b', 'c'};
  EXPECT_EQ(GetCSlice(none).error().msg, "EOF");
  EXPECT_EQ(GetCString(none).error().msg, "EOF");
  EXPECT_EQ(GetCSlice(std::span<const uint8_t>{}).error().msg, "EOF");

  std::vector<uint8_t> empty = {0, 'x'};
  EXPECT_EQ(*GetCString(empty), "");
}

}  // namespace
}  // namespace zurid::util
