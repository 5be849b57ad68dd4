// Statements too large to hold, through reassembly and the decoder as the capture path runs
// them: each is reported once with the digest of its whole text, and what the connection holds
// stays small however long the statement is.
#include <gtest/gtest.h>

#include "digest/settings.h"
#include "log/log.h"
#include "pgsql/decoder_stats.h"
#include "pgsql/digest_bridge.h"
#include "pgsql/handler.h"
#include "tcp/connection.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace zurid::pgsql::testing;

// A statement of `size` bytes whose digest depends on its whole first part: a long IN list.
std::string LongStatement(std::size_t size) {
  std::string s = "select a, b from t where id in (";
  for (int i = 0; s.size() + 16 < size; i++) s += std::to_string(i % 1000) + ", ";
  s.resize(size - 2);
  s += "0)";
  return s;
}

struct Capture {
  DecoderSettings settings;
  tcp::ReassemblyConfig cfg;
  EventQueue events{kEventQueueCapacity};
  std::unique_ptr<tcp::TcpConnection> conn;
  int64_t maxHeld = 0;
  uint32_t clientSeq = 0xFFF00000;  // the sequence numbers wrap inside the statement
  uint32_t serverSeq = 9000;
  int64_t ms = 0;

  explicit Capture(std::shared_ptr<const digest::Settings> digest) {
    settings.digest = std::move(digest);
    settings.streamedPrefix = StreamedPrefixFor(settings.digestSettings().MaxDigestLen(), 4096);
    conn = std::make_unique<tcp::TcpConnection>(
        1, std::make_unique<PostgreSQLHandler>(&events, std::make_shared<const DecoderSettings>(settings)),
        &cfg);
  }
  void send(bool request, std::span<const uint8_t> data, std::size_t seg) {
    for (std::size_t off = 0; off < data.size(); off += seg) {
      capture::TcpPacket p;
      p.IsRequest = request;
      p.Flags = capture::ACK;
      p.Source = request ? 40000 : 5432;
      p.Dest = request ? 5432 : 40000;
      p.Seq = request ? clientSeq : serverSeq;
      p.AckSeq = request ? serverSeq : clientSeq;
      p.Timestamp = At(++ms);
      p.Payload = data.subspan(off, std::min(seg, data.size() - off));
      (request ? clientSeq : serverSeq) += static_cast<uint32_t>(p.Payload.size());
      conn->pushPacket(p, true, true);
      maxHeld = std::max(maxHeld, conn->heldBytes());
    }
  }
  std::vector<EventPtr> Events() {
    std::vector<EventPtr> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }
};

TEST(LargeMessages, ReportedOnceWithTheDigestOfTheWholeText) {
  // The digest reads a statement up to its length limit (the agent's default here).
  const auto limited = std::make_shared<const digest::Settings>(
      *digest::Settings::Make(2048, "= ", digest::DefaultDigestPrefixes(), {}));
  struct Case {
    std::size_t size, seg;
  } cases[] = {{2'000'000, 1448}, {30'000'000, 65536}};
  for (auto [size, seg] : cases) {
    Capture c(limited);
    const uint64_t streamedBefore = ReadDecoderStats().streamedMessages;
    const std::string sql = LongStatement(size);
    const Bytes q = Query(sql);
    c.send(true, q, seg);
    c.send(false, cat({Complete("SELECT 3"), Ready()}), 1448);
    c.send(true, Query("select 1"), 1448);  // the next statement is read as usual
    c.send(false, cat({Complete("SELECT 1"), Ready()}), 1448);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 2u) << size;
    const StatementDigest whole = DigestStatement(sql, *limited);
    EXPECT_EQ(std::string(ev[0]->Digest()), whole.digest) << size;
    EXPECT_EQ(ev[0]->QueryID(), QueryIdOf(whole.digest)) << size;
    EXPECT_EQ(ev[0]->AffectedRows(), 3u);
    EXPECT_EQ(ev[0]->Text(), sql.substr(0, c.settings.streamedPrefix));
    EXPECT_EQ(ev[1]->Text(), "select 1");
    // Flat: a few dozen segments at most, however long the statement.
    EXPECT_LE(c.maxHeld, int64_t(2 * tcp::TcpConnection::kReofferFrom * seg)) << size;
    EXPECT_EQ(ReadDecoderStats().streamedMessages - streamedBefore, 1u);
  }
}

}  // namespace
}  // namespace zurid::pgsql
