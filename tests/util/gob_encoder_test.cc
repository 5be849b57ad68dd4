/*
 * Pins the encoder's output byte for byte, as hex text, from a whole observation stream down to
 * single numbers. The whole-stream test compares against a fixed reference, so a change in
 * definitions, field order or number form shows up there, and the smaller tests help tell which
 * rule moved.
 */
#include "util/gob_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zurid::util::gob {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The bytes are taken as unsigned because a negative char would index before the digit table.
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The reference stream names its type Observation, so the written name cannot come from this
// struct's own name.
struct Obs {
  uint64_t Host;
  std::string Name;
  double Value;
  uint8_t Type;
  uint32_t Timestamp;
  double Rate;
};

// What a fresh Go encoder writes for []Observation{{42, "host.queries.q.0123456789abcdef.tput",
// 8, 'c', 1447409070, 0}}.
constexpr std::string_view kReferenceStream =
    "0dff83020102ff840001ff82000055ff810301010b4f62736572766174696f6e01ff820001060104486f737401"
    "060001044e616d65010c00010556616c7565010800010454797065010600010954696d657374616d7001060001"
    "0452617465010800000039ff840001012a0124686f73742e717565726965732e712e3031323334353637383961"
    "62636465662e7470757401fe2040016301fc5645b5ae00";

TEST(GobEncoder, OneObservationMatchesTheReferenceStreamByteForByte) {
  std::vector<Obs> batch{{42, "host.queries.q.0123456789abcdef.tput", 8, 'c', 1447409070, 0}};
  std::string out, scratch;
  EncodeObservationStream<Obs>(batch, out, scratch);
  EXPECT_EQ(hex(out), kReferenceStream);
  EXPECT_EQ(out.size(), 158u);

  // The buffers are reused: a second stream is complete on its own, not appended.
  EncodeObservationStream<Obs>(batch, out, scratch);
  EXPECT_EQ(hex(out), kReferenceStream);
}

// Values up to 127 take one byte; larger ones get a negated byte count, then the bytes, high one
// first: 256 needs two, so fe 01 00. A negative integer is complemented, doubled and given a low 1
// bit: -66 becomes 65, then 131, hence ff 83.
TEST(GobEncoder, Primitives) {
  struct Case {
    uint64_t v;
    std::string_view want;
  } const uints[] = {{0, "00"},
                     {127, "7f"},
                     {128, "ff80"},
                     {256, "fe0100"},
                     {1447409070, "fc5645b5ae"},
                     {std::numeric_limits<uint64_t>::max(), "f8ffffffffffffffff"}};
  for (const auto& c : uints) {
    std::string b;
    PutUint(b, c.v);
    EXPECT_EQ(hex(b), c.want) << c.v;
  }
  struct ICase {
    int64_t v;
    std::string_view want;
  } const ints[] = {{0, "00"},     {-1, "01"},   {1, "02"},
                    {-66, "ff83"}, {66, "ff84"}, {std::numeric_limits<int64_t>::min(), "f8ffffffffffffffff"}};
  for (const auto& c : ints) {
    std::string b;
    PutInt(b, c.v);
    EXPECT_EQ(hex(b), c.want) << c.v;
  }
  std::string b;
  // A float's bytes are reversed before it is written as an unsigned number, so the trailing zeros
  // of 8.0 (0x4020 and six zero bytes) vanish, leaving 2040.
  PutFloat(b, 8.0);
  PutFloat(b, 1.0);
  EXPECT_EQ(hex(b), "fe2040fef03f");
}

TEST(GobEncoder, ZeroFieldsAreLeftOutAndLaterIncrementsSkipThem) {
  std::string b;
  PutObservationRecord(b, {0, "x", 0, 'd', 0, 0});
  // Name is field 1 (increment 2 from the start), Type field 3 (increment 2 after Name).
  EXPECT_EQ(hex(b),
            "0201780264"
            "00");
  // The record writer appends, so the buffer has to be emptied between the two checks.
  b.clear();
  // Negative zero has a nonzero bit pattern, yet it compares equal to 0 and is left out too.
  PutObservationRecord(b, {0, "", -0.0, 0, 0, 0});
  EXPECT_EQ(hex(b), "00");
}

}  // namespace
}  // namespace zurid::util::gob
