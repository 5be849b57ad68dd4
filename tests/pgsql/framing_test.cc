/*
 * Checks how GetMsg cuts one message at a time from the front of a ChunkStream, wherever the chunk
 * borders fall. A table of cases runs through one parameterized test: the chunks are appended
 * first, then a single call is judged by its status and by the frame it gave or the stream it left
 * untouched. A second test repeats the call on one stream, which works only if an Ok result moves
 * the stream exactly past its message.
 */
#include "pgsql/framing.h"

#include <gtest/gtest.h>

#include "pgsql/cursor.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// | 'Q' | int32 len=13 | "SELECT 1\0" |
const Bytes kQuerySelect1 = {'Q', 0, 0, 0, 13, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1', 0};
// | int32 len=8 | int32 80877103 |        SSLRequest
const Bytes kSSLRequest = {0x00, 0x00, 0x00, 0x08, 0x04, 0xd2, 0x16, 0x2f};

// The fields type, hasBody and bodyLen are compared only when status is Ok, so the NeedMore and
// Corrupt rows just hold zeros and false there.
struct FrameCase {
  const char* name;
  std::vector<Bytes> chunks;
  bool acceptSSL;
  FrameStatus status;
  uint8_t type;
  bool hasBody;
  // The length field counts its own four bytes but not the type byte, so length 13 gives a body of
  // 9: eight characters and the closing zero.
  std::size_t bodyLen;
};

class GetMsgTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(GetMsgTest, Frames) {
  const FrameCase& c = GetParam();
  ChunkStream s;
  for (auto& ch : c.chunks) s.Append(ch);
  std::vector<uint8_t> buf;
  uint32_t before = s.RemainingBytes();
  Frame f = GetMsg(s, c.acceptSSL, buf);
  EXPECT_EQ(f.status, c.status);
  if (c.status == FrameStatus::Ok) {
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.hasBody, c.hasBody);
    EXPECT_EQ(f.body.size(), c.bodyLen);
  } else {
    // Nothing is consumed unless a whole message was there.
    EXPECT_EQ(s.RemainingBytes(), before);
    EXPECT_EQ(s.Save(), (StreamOffset{0, 0}));
  }
}

// 25165824 is 24 * 1024 * 1024 and already Corrupt, so the limit is exclusive; a length of 3 is
// Corrupt because it cannot cover its own field. With acceptSSL a lone 'S' is a whole answer
// without a body, while an 'S' that starts a full message is read as one.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetMsgTest,
    ::testing::Values(
        FrameCase{"whole", {kQuerySelect1}, false, FrameStatus::Ok, 'Q', true, 9},
        FrameCase{"split_body",
                  {Bytes(kQuerySelect1.begin(), kQuerySelect1.begin() + 8),
                   Bytes(kQuerySelect1.begin() + 8, kQuerySelect1.end())},
                  false,
                  FrameStatus::Ok,
                  'Q',
                  true,
                  9},
        FrameCase{"short_header", {Bytes{'Q', 0, 0}}, false, FrameStatus::NeedMore, 0, false, 0},
        FrameCase{"short_body",
                  {Bytes(kQuerySelect1.begin(), kQuerySelect1.end() - 1)},
                  false,
                  FrameStatus::NeedMore,
                  0,
                  false,
                  0},
        FrameCase{"type_only", {Bytes{'Q'}}, false, FrameStatus::NeedMore, 0, false, 0},
        FrameCase{"len3", {Bytes{'Q', 0, 0, 0, 3}}, false, FrameStatus::Corrupt, 0, false, 0},
        FrameCase{"len_24MiB", {cat({Bytes{'D'}, be32(25165824)})}, false, FrameStatus::Corrupt, 0, false, 0},
        // Just under the limit: waits for the data, allocating nothing for it.
        FrameCase{"len_below_limit",
                  {cat({Bytes{'D'}, be32(25165823), Bytes(100, 0)})},
                  false,
                  FrameStatus::NeedMore,
                  0,
                  false,
                  0},
        FrameCase{"ssl_request", {kSSLRequest}, false, FrameStatus::Ok, 0, true, 4},
        FrameCase{"untyped_len3", {Bytes{0, 0, 0, 3}}, false, FrameStatus::Corrupt, 0, false, 0},
        FrameCase{"ssl_answer_S", {Bytes{'S'}}, true, FrameStatus::Ok, 'S', false, 0},
        FrameCase{"ssl_answer_N", {Bytes{'N'}}, true, FrameStatus::Ok, 'N', false, 0},
        FrameCase{"S_not_alone", {ParamStatus("a", "b")}, true, FrameStatus::Ok, 'S', true, 4},
        FrameCase{"S_alone_not_expected", {Bytes{'S'}}, false, FrameStatus::NeedMore, 0, false, 0},
        FrameCase{"tls_record", {Bytes{0x17, 3, 3, 0, 5}}, true, FrameStatus::Ok, 'S', false, 0},
        FrameCase{"empty", {}, false, FrameStatus::NeedMore, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetMsg, ReadsConsecutiveMessagesAcrossChunks) {
  ChunkStream s;
  Bytes two = cat({kQuerySelect1, Sync()});
  // One byte per chunk puts chunk borders inside the length field as well as the body.
  for (uint8_t b : two) s.Append(std::span<const uint8_t>(&b, 1));
  std::vector<uint8_t> buf;
  Frame f = GetMsg(s, false, buf);
  ASSERT_EQ(f.status, FrameStatus::Ok);
  // The explicit 9 keeps the closing zero in the comparison.
  EXPECT_EQ(AsText(f.body), std::string_view("SELECT 1\0", 9));
  f = GetMsg(s, false, buf);
  ASSERT_EQ(f.status, FrameStatus::Ok);
  EXPECT_EQ(f.type, 'S');
  EXPECT_EQ(f.body.size(), 0u);
  EXPECT_EQ(GetMsg(s, false, buf).status, FrameStatus::NeedMore);
}

}  // namespace
}  // namespace zurid::pgsql
