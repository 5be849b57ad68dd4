#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "reassembly_fixture.h"
#include "tcp/connection.h"
#include "tcp/reassembly_stats.h"

namespace zurid::tcp {
namespace {

using namespace zurid::tcp::testing;
using Log = std::vector<std::string>;

struct Script {
  const char* name;
  std::vector<Seg> segs;
  bool report;
  int limit;
  Log want;
};

constexpr uint16_t kSyn = capture::SYN;
constexpr uint16_t kSynAck = capture::SYN | capture::ACK;

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Segment i is captured at (i + 1) * 10 ms.
const std::vector<Script>& Scripts() {
  static const std::vector<Script> s = {
      {"OneSegmentQueryAndAnswer",
       {{'C', 100, 500, "select 1;"}, {'S', 500, 109, "one;"}},
       false,
       400,
       {"Reset", "Req@10 select 1;", "Resp@20 one;", "Clear"}},
      {"QueryOverThreeSegments",
       {{'C', 100, 500, "sel"}, {'C', 103, 500, "ect"}, {'C', 106, 500, " 1;"}, {'S', 500, 109, "ok;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@30 select 1;", "Resp@40 ok;", "Clear"}},
      {"Retransmission",
       {{'C', 100, 500, "sel"},
        {'C', 103, 500, "ect"},
        {'C', 103, 500, "ect"},
        {'C', 106, 500, " 1;"},
        {'S', 500, 109, "ok;"},
        {'S', 500, 109, "ok;"},
        {'C', 109, 503, "q;"},
        {'C', 109, 503, "q;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@40 select 1;", "Resp@50 ok;", "Reset", "Req@70 q;", "Clear"}},
      {"OlderSegmentRestartsStream",
       {{'C', 100, 500, "sel"}, {'C', 103, 500, "ect"}, {'C', 90, 500, "xy;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@20 select", "Clear", "Req@30 xy;", "Clear"}},
      {"ResponseAcknowledgingWrongSequence",
       {{'C', 100, 500, "q;"}, {'S', 500, 999, "bad;"}, {'S', 500, 102, "ok;"}},
       false,
       400,
       {"Reset", "Req@10 q;", "Resp@30 ok;", "Clear"}},
      {"SynOnKnownConnection",
       {{'C', 100, 500, "q;"},
        {'S', 500, 102, "r;"},
        {'C', 5000, 0, "", kSyn},
        {'S', 9000, 5001, "", kSynAck},
        {'C', 5001, 9001, "q2;"},
        {'S', 9001, 5004, "r2;"}},
       false,
       400,
       {"Reset", "Req@10 q;", "Resp@20 r;", "Reset", "Clear", "Clear", "Reset", "Req@50 q2;", "Resp@60 r2;",
        "Clear"}},
      // A pipelining client: the server answers its first message while the second is still
      // arriving, and both directions are mid-message at once; neither is dropped.
      {"PipelineBothDirectionsMidMessage",
       {{'C', 100, 500, "q1;q2"}, {'S', 500, 103, "r1"}, {'C', 105, 502, ";"}, {'S', 502, 106, ";"}},
       false,
       400,
       {"Reset", "Req@10 q1;q2", "Req@10 q1;q2", "Resp@20 r1", "Resp@20 r1", "Req@30 q1;q2;", "Resp@40 r1;",
        "Clear"}},
      // More answers after all of the last one was read, acknowledging client data the capture
      // shows only later.
      {"AnswersContinueWhileTheClientSends",
       {{'C', 100, 500, "a;b;"}, {'S', 500, 102, "r;"}, {'S', 502, 106, "s;"}, {'C', 104, 504, "c;"}},
       false,
       400,
       {"Reset", "Req@10 a;b;", "Resp@20 r;", "Resp@30 s;", "Reset", "Req@40 c;", "Clear"}},
      {"GapFilledLate",
       {{'C', 100, 500, "a"}, {'C', 102, 500, "c;"}, {'C', 101, 500, "b"}, {'S', 500, 104, "r;"}},
       false,
       400,
       {"Reset", "Req@10 a", "Req@20 abc;", "Resp@40 r;", "Clear"}},
      {"GapNeverFilledReporting",
       {{'C', 100, 500, "a"}, {'C', 102, 500, "c;"}, {'S', 500, 104, "r;"}},
       true,
       400,
       {"Reset", "Req@10 a", "Req@10 a", "Req(nil)", "Req@20 c;", "Resp@30 r;", "Clear"}},
      {"StreamLengthLimitWithoutReporting",
       {{'C', 100, 500, "a"},
        {'C', 101, 500, "b"},
        {'C', 102, 500, "c"},
        {'C', 103, 500, "d"},
        {'C', 104, 500, "e"},
        {'C', 105, 500, "f"},
        {'S', 500, 104, "r;"}},
       false,
       4,
       {"Reset", "Req@10 a", "Resp@70 r;", "Clear"}},
      {"StreamLengthLimitReporting",
       {{'C', 100, 500, "a"},
        {'C', 101, 500, "b"},
        {'C', 102, 500, "c"},
        {'C', 103, 500, "d"},
        {'C', 104, 500, "e;"},
        {'S', 500, 106, "r;"}},
       true,
       4,
       {"Reset", "Req@10 a", "Req@40 abcd", "Req(nil)", "Req@50 e;", "Resp@60 r;", "Clear"}},
      // Sequence numbers wrap at 2^32 inside a message, in either direction.
      {"WrapInsideRequest",
       {{'C', 0xFFFFFFFE, 500, "sel"}, {'C', 1, 500, "ect 1;"}, {'S', 500, 7, "ok;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@20 select 1;", "Resp@30 ok;", "Clear"}},
      {"WrapInsideResponse",
       {{'C', 100, 0xFFFFFFFD, "q;"},
        {'S', 0xFFFFFFFD, 102, "ab"},
        {'S', 0xFFFFFFFF, 102, "c"},
        {'S', 0, 102, "d;"},
        {'C', 102, 1, "n;"}},
       false,
       400,
       {"Reset", "Req@10 q;", "Resp@20 ab", "Resp@40 abcd;", "Reset", "Req@50 n;", "Clear"}},
      // A retransmission cut into other segments: only its new bytes are taken.
      {"OverlapSameBytes",
       {{'C', 100, 500, "sel"},
        {'C', 103, 500, "ec"},
        {'C', 101, 500, "elect"},
        {'C', 106, 500, " 1;"},
        {'S', 500, 109, "ok;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@40 select 1;", "Resp@50 ok;", "Clear"}},
      // Bytes that differ from the copy held: the first copy wins.
      {"OverlapDifferentBytes",
       {{'C', 100, 500, "sel"}, {'C', 101, 500, "XXect 1;"}, {'S', 500, 109, "ok;"}},
       false,
       400,
       {"Reset", "Req@10 sel", "Req@20 select 1;", "Resp@30 ok;", "Clear"}},
      // The first segment of a message comes after the second: the second waits for it.
      {"LateFirstSegment",
       {{'C', 100, 500, "a;"},
        {'S', 500, 102, "r;"},
        {'C', 104, 503, "ef;"},
        {'C', 102, 503, "cd"},
        {'S', 503, 107, "s;"}},
       false,
       400,
       {"Reset", "Req@10 a;", "Resp@20 r;", "Reset", "Req@40 cdef;", "Resp@50 s;", "Clear"}},
      // The same, with the missing bytes never coming: what came is read when the turn ends.
      {"LateFirstSegmentNeverComes",
       {{'C', 100, 500, "a;"}, {'S', 500, 102, "r;"}, {'C', 104, 502, "ef;"}, {'S', 502, 107, "s;"}},
       false,
       400,
       {"Reset", "Req@10 a;", "Resp@20 r;", "Reset", "Req@30 ef;", "Resp@40 s;", "Clear"}},
      // Reordered and cut anew: the second segment comes first, then the same bytes again cut
      // across the old boundary (from the middle of the first segment), then the first.
      {"LateFirstSegmentAndARecutRetransmission",
       {{'C', 100, 500, "a;"},
        {'S', 500, 102, "r;"},
        {'C', 105, 503, "fgh;"},
        {'C', 103, 503, "def"},
        {'C', 102, 503, "cde"},
        {'S', 503, 109, "s;"}},
       false,
       400,
       {"Reset", "Req@10 a;", "Resp@20 r;", "Reset", "Req@50 cdefgh;", "Resp@60 s;", "Clear"}},
      // The retransmission begins in bytes read before the gap and reaches into it.
      {"RetransmissionReachingBackIntoReadBytes",
       {{'C', 100, 500, "a;"},
        {'S', 500, 102, "r;"},
        {'C', 104, 503, "ef;"},
        {'C', 101, 503, ";cd"},
        {'S', 503, 107, "s;"}},
       false,
       400,
       {"Reset", "Req@10 a;", "Resp@20 r;", "Reset", "Req@40 cdef;", "Resp@50 s;", "Clear"}},
      // A request sent again after the server answered it is not a new request.
      {"DuplicateAfterTheAnswer",
       {{'C', 100, 500, "q;"}, {'S', 500, 102, "r;"}, {'C', 100, 500, "q;"}, {'C', 102, 502, "n;"}},
       false,
       400,
       {"Reset", "Req@10 q;", "Resp@20 r;", "Reset", "Req@40 n;", "Clear"}},
  };
  return s;
}

Log RunSync(const Script& sc) {
  Log log;
  ReassemblyConfig cfg;
  cfg.streamLengthLimit = sc.limit;
  TcpConnection c(1, std::make_unique<RecordingHandler>(&log), &cfg);
  std::string storage;
  for (size_t i = 0; i < sc.segs.size(); i++) {
    auto p = MakePacket(sc.segs[i], storage, int64_t(i + 1) * 10);
    c.pushPacket(p, sc.report, true);
    // The capture buffer is reused for the next frame: whatever was kept must be a copy.
    std::fill(storage.begin(), storage.end(), '#');
  }
  c.close(sc.report);
  EXPECT_EQ(c.status(), syncFinished);
  return log;
}

Log RunAsync(const Script& sc, ProcessorPool& pool) {
  Log log;
  std::mutex mu;
  ReassemblyConfig cfg;
  cfg.streamLengthLimit = sc.limit;
  auto owner = std::make_shared<FakeOwner>();
  auto c = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&log, &mu), &cfg);
  c->setAsyncMode(owner, pool, sc.report, true);
  EXPECT_EQ(owner->active, 1);
  std::string storage;
  for (size_t i = 0; i < sc.segs.size(); i++)
    c->enqueue(MakePacket(sc.segs[i], storage, int64_t(i + 1) * 10).Clone());
  c->close(sc.report);
  pool.WaitIdle();
  EXPECT_EQ(c->status(), syncFinished);
  EXPECT_EQ(owner->active, 0);
  std::lock_guard lk(mu);
  return log;
}

class ReassemblyScripts : public ::testing::TestWithParam<Script> {};

TEST_P(ReassemblyScripts, SyncAndAsyncGiveTheSameCalls) {
  const Script& sc = GetParam();
  EXPECT_EQ(RunSync(sc), sc.want);
  util::Time fixed{};
  ProcessorPool pool(
      2, [&] { return fixed; }, /*manualClock=*/true);
  EXPECT_EQ(RunAsync(sc, pool), sc.want);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ReassemblyScripts, ::testing::ValuesIn(Scripts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembly, OneSegmentMessageIsNotCopied) {
  Log log;
  ReassemblyConfig cfg;
  TcpConnection c(1, std::make_unique<RecordingHandler>(&log), &cfg);
  std::string storage;
  auto p = MakePacket({'C', 100, 500, "select 1;"}, storage, 10);
  EXPECT_FALSE(c.pushPacket(p, false, true));
  EXPECT_TRUE(c.request.packets.empty());
  auto q = MakePacket({'C', 200, 600, "sel"}, storage, 20);
  EXPECT_TRUE(c.pushPacket(q, false, true));  // kept: incomplete
  ASSERT_EQ(c.request.packets.size(), 1u);
  EXPECT_TRUE(c.request.packets[0].Saved);
  EXPECT_EQ(c.nextSequenceNumber.load(), 203u);
}

TEST(Reassembly, ResponsesNotCaptured) {
  Log log;
  ReassemblyConfig cfg;
  TcpConnection c(1, std::make_unique<RecordingHandler>(&log), &cfg);
  std::string storage;
  auto p = MakePacket({'C', 100, 500, "sel"}, storage, 10);
  c.pushPacket(p, false, false);
  auto r = MakePacket({'S', 500, 103, "data"}, storage, 20);
  EXPECT_FALSE(c.pushPacket(r, false, false));
  // The server's new acknowledgement does not split the client's turn.
  auto q = MakePacket({'C', 103, 504, "ect;"}, storage, 30);
  c.pushPacket(q, false, false);
  // The first segment continues the (empty) turn of acknowledgement 0: no reset.
  EXPECT_EQ(log, (Log{"Req@10 sel", "Req@10 sel", "Resp(nil)"}));
  EXPECT_EQ(c.request.packets.size(), 2u);
}

// An incomplete message without further data is delivered unforced never and forced after
// the waits 200, 400, 800, 1600, 3200 and 6400 ms; more data of the same direction makes the
// next expiry try a delivery.
TEST(Reassembly, TimedPartialDelivery) {
  Log log;
  std::mutex mu;
  std::atomic<int64_t> nowMs{1000};
  ProcessorPool pool(
      1, [&] { return util::Time(std::chrono::milliseconds(nowMs.load())); }, true);
  ReassemblyConfig cfg;
  auto owner = std::make_shared<FakeOwner>();
  auto c = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(&log, &mu), &cfg);
  c->setAsyncMode(owner, pool, true, true);
  std::string storage;
  c->enqueue(MakePacket({'C', 100, 500, "a"}, storage, 10).Clone());
  c->enqueue(MakePacket({'C', 102, 500, "c;"}, storage, 20).Clone());
  pool.WaitIdle();
  auto snapshot = [&] {
    std::lock_guard lk(mu);
    return log;
  };
  EXPECT_EQ(snapshot(), (Log{"Reset", "Req@10 a"}));
  nowMs += 200;  // newStuff: an unforced try, nothing consumed
  pool.WaitIdle();
  EXPECT_EQ(snapshot().size(), 3u);
  for (int ms : {400, 800, 1600, 3200}) {
    nowMs += ms - 1;
    pool.WaitIdle();
    EXPECT_EQ(snapshot().size(), 3u) << ms;
    nowMs += 1;
    pool.WaitIdle();
  }
  EXPECT_EQ(snapshot().size(), 3u);
  nowMs += 6400;  // forced
  pool.WaitIdle();
  EXPECT_EQ(snapshot(), (Log{"Reset", "Req@10 a", "Req@10 a", "Req@10 a", "Req(nil)", "Req@20 c;"}));
  c->close(true);
  pool.WaitIdle();
  EXPECT_EQ(c->status(), syncFinished);
}

TEST(Reassembly, FailureOnProcessingTaskEndsThatConnectionOnly) {
  log::ScopedCapture cap(log::WARN);
  Log log;
  std::mutex mu;
  util::Time fixed{};
  ProcessorPool pool(
      1, [&] { return fixed; }, true);
  ReassemblyConfig cfg;
  auto owner = std::make_shared<FakeOwner>();
  auto h = std::make_unique<RecordingHandler>(&log, &mu);
  h->throwOnData = true;
  auto c = std::make_shared<TcpConnection>(1, std::move(h), &cfg);
  auto ok = std::make_shared<TcpConnection>(2, std::make_unique<RecordingHandler>(&log, &mu), &cfg);
  c->setAsyncMode(owner, pool, false, true);
  ok->setAsyncMode(owner, pool, false, true);
  std::string storage;
  c->enqueue(MakePacket({'C', 100, 500, "q;"}, storage, 10).Clone());
  pool.WaitIdle();
  EXPECT_EQ(c->status(), syncFinished);
  EXPECT_EQ(owner->forgotten, 1);
  EXPECT_TRUE(cap.Contains("Recovered from panic: testdev handler failed on purpose"));
  // Later packets for the failed connection are dropped; the other connection goes on.
  c->enqueue(MakePacket({'C', 102, 500, "q;"}, storage, 20).Clone());
  ok->enqueue(MakePacket({'C', 100, 500, "z;"}, storage, 30).Clone());
  ok->close(false);
  pool.WaitIdle();
  EXPECT_EQ(owner->active, 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(log.back(), "Clear");
  EXPECT_NE(std::find(log.begin(), log.end(), "Req@30 z;"), log.end());
}

// The capture side waits while 100 packets are queued, and goes on once the worker drains.
TEST(Reassembly, FullQueueMakesTheCaptureSideWait) {
  Log log;
  std::mutex mu;
  util::Time fixed{};
  ProcessorPool pool(
      1, [&] { return fixed; }, true);
  ReassemblyConfig cfg;
  auto owner = std::make_shared<FakeOwner>();
  // A handler that blocks until released holds the worker.
  struct Blocking : RecordingHandler {
    using RecordingHandler::RecordingHandler;
    std::atomic<bool>* release;
    bool OnRequest(util::Time ts, TcpReader* r) override {
      while (!release->load()) std::this_thread::yield();
      return RecordingHandler::OnRequest(ts, r);
    }
  };
  std::atomic<bool> release{false};
  auto h = std::make_unique<Blocking>(&log, &mu);
  h->release = &release;
  auto c = std::make_shared<TcpConnection>(1, std::move(h), &cfg);
  c->setAsyncMode(owner, pool, false, true);
  std::atomic<int> sent{0};
  std::thread capture([&] {
    std::string storage;
    for (uint32_t i = 0; i < 150; i++) {
      c->enqueue(MakePacket({'C', 100 + 2 * i, 500 + i, "q;"}, storage, 10 + i).Clone());
      sent++;
    }
  });
  // The worker holds one packet; the queue takes 100 more; the 102nd send must wait.
  while (sent.load() < 101) std::this_thread::yield();
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  EXPECT_LE(sent.load(), 101);
  release = true;
  capture.join();
  c->close(false);
  pool.WaitIdle();
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& s) { return s.starts_with("Req@"); }), 150);
}

}  // namespace
}  // namespace zurid::tcp

namespace zurid::tcp {
namespace {

TEST(Reassembly, ConflictingOverlapIsCountedAndLoggedOnce) {
  log::ScopedCapture cap(log::WARN);
  const uint64_t before = ReadReassemblyStats().overlapConflicts;
  Log log;
  ReassemblyConfig cfg;
  TcpConnection c(1, std::make_unique<RecordingHandler>(&log), &cfg);
  std::string storage;
  int64_t ms = 0;
  for (const Seg& s :
       std::vector<Seg>{{'C', 100, 500, "sel"}, {'C', 101, 500, "XXect"}, {'C', 102, 500, "YZ"}}) {
    auto p = MakePacket(s, storage, ms += 10);
    c.pushPacket(p, false, true);
  }
  c.close(false);
  EXPECT_EQ(ReadReassemblyStats().overlapConflicts - before, 3u);  // one per held segment overlapped
  EXPECT_EQ(cap.Count("differs from the bytes held"), 1u);
  EXPECT_EQ(log, (Log{"Reset", "Req@10 sel", "Req@20 select", "Clear"}));
}

}  // namespace
}  // namespace zurid::tcp
