/*
 * Checks what the sample collector reports, sends and logs for each query event, and how the CSV
 * query log buffers, flushes and reopens its file. Collector tests build a Rig, feed fake events
 * to OnEvent and then read the digest, sample and state queues that the Rig owns. Reading a queue
 * empties it, so each check covers only what happened since the previous one. Query log tests
 * write rows into a temporary directory and read the file back, with a flush or a close first
 * wherever buffered rows must be visible.
 */
#include "metrics/sample_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "sample_event.h"

namespace zurid::metrics {
namespace {

namespace fs = std::filesystem;
using testing::At;
using testing::FakeEvent;
namespace audit = filter::audit;
namespace pattern = filter::pattern;

// Takes what is queued now without waiting for more. The states are consumed, so a second call
// returns only those reported since the first.
std::vector<SampleState> drain(util::Chan<SampleState>& q) {
  std::vector<SampleState> out;
  while (auto s = q.try_recv()) out.push_back(*s);
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as written, which the exact row comparisons need.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zurid-sample-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A collector with a digest queue of `digestRoom`, a samples queue of 64 and room for every
// state, on a fixed clock.
struct Rig {
  // The callbacks capture `this`, so a Rig must stay where it was built and must not be copied or
  // moved.
  explicit Rig(SampleStatsOptions o = {}, std::size_t digestRoom = 500, bool sampling = true)
      : digests(digestRoom) {
    // Replaces whatever seed the options carry, so two rigs built from equal options start from
    // the same one. DryRunChangesNothing compares two such runs.
    o.chain.seed = 11;
    // Returns false when the digest queue is full, which is how a small digestRoom leads to
    // kStateDigestDiscarded. The digest is copied into a string because the queued entry can
    // outlive the view.
    auto handOff = [this](uint64_t id, std::string_view d) { return digests.try_send({id, std::string(d)}); };
    // A null samples queue is how sampling is switched off.
    auto c = SampleCollector::New(std::move(o), handOff, sampling ? &samples : nullptr, states,
                                  [this] { return now; });
    EXPECT_TRUE(c) << (c ? "" : c.error().msg);
    collector = std::move(*c);
  }
  util::Chan<std::pair<uint64_t, std::string>> digests;
  util::Chan<QuerySample> samples{64};
  util::Chan<SampleState> states{100000};
  util::Time now = At(1447409070);
  // Declared last, so it is destroyed first, while the queues and the clock its callbacks use
  // still exist.
  std::unique_ptr<SampleCollector> collector;
};

TEST(SampleStats, StatesForEachDecision) {
  struct Case {
    std::string name;
    void (*edit)(FakeEvent&);
    std::vector<SampleState> want;
  } const cases[] = {
      // New family: registered, then sampled by the probability filter (never seen before).
      {"new family", [](FakeEvent&) {}, {kStateDigestSent, kStateSampleSent}},
      {"not eligible", [](FakeEvent& e) { e.action = "prepare"; }, {kStateDigestSent, kStateDropped}},
      {"important and dropped",
       [](FakeEvent& e) {
         e.duration = std::chrono::seconds(5);
         // Despite the five seconds, the expected list has no important state, only the drop.
         e.tags = {{"hvopts", "sampleexplain"}};
       },
       {kStateDigestSent, kStateDropped}},
      {"failed",
       [](FakeEvent& e) { e.error = "42P01"; },
       {kStateDigestSent, kStateImportant, kStateSampleSent}},
      {"no digest", [](FakeEvent& e) { e.digest.clear(); }, {kStateSampleSent}},
  };
  for (const auto& c : cases) {
    // A new rig for each case: a remembered family or an earlier sample would change the states of
    // the next one.
    Rig rig;
    FakeEvent e;
    c.edit(e);
    rig.collector->OnEvent(e);
    EXPECT_EQ(drain(rig.states), c.want) << c.name;
  }
}

TEST(SampleStats, ImportantAndDropReportsBothInOrder) {
  // Important from a slow execution, then dropped by the blacklist.
  SampleStatsOptions o;
  o.configured.push_back(*pattern::New("", "DROP ME"));
  o.chain.sampleMinFamilyTime = 1;
  Rig rig(o);
  FakeEvent e;
  e.text = "SELECT 'DROP ME'";
  e.duration = std::chrono::seconds(2);
  // Slow comes before the pattern filter: important, then the drop.
  rig.collector->OnEvent(e);
  // Comparing whole vectors checks order and count too, so a swapped, repeated or extra state
  // fails.
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateImportant, kStateDropped}));
}

TEST(SampleStats, AuditedAndRateLimitedStates) {
  SampleStatsOptions o;
  // (?i) ignores case, so the lower-case pattern matches PASSWORD in the text below.
  o.configured.push_back(*audit::New("(?i)password"));
  Rig rig(o);
  FakeEvent e;
  e.text = "ALTER USER x PASSWORD 'y'";
  e.digest = "alter user x password ?";
  rig.collector->OnEvent(e);
  rig.collector->OnEvent(e);  // same second
  // The second event adds no digest state because its family is already remembered. It is still
  // reported as important and audited; only the send gives way to the rate limit.
  EXPECT_EQ(drain(rig.states),
            (std::vector<SampleState>{kStateDigestSent, kStateImportant, kStateAudit, kStateSampleSent,
                                      kStateImportant, kStateAudit, kStateRateLimited}));
}

TEST(SampleStats, SampleFieldsAndTruncation) {
  struct Case {
    std::string name;
    // The first limit applies to ordinary samples, the second to important ones, and 0 means no
    // limit. A text of exactly 4096 bytes under a limit of 4096 is kept whole and not marked as
    // truncated.
    int64_t maxLen, maxImportant;
    std::size_t textLen;
    bool important;
    std::size_t wantLen;
  } const cases[] = {
      {"ordinary cut at 4096", 4096, 16384, 5000, false, 4096},
      {"ordinary at the limit", 4096, 16384, 4096, false, 4096},
      {"important cut at 16384", 4096, 16384, 20000, true, 16384},
      {"important under its limit", 4096, 16384, 5000, true, 5000},
      {"no limit", 0, 16384, 100000, false, 100000},
      {"no important limit", 4096, 0, 100000, true, 100000},
  };
  for (const auto& c : cases) {
    SampleStatsOptions o;
    o.hostID = 42;
    o.maxSampleLength = c.maxLen;
    o.maxImportantSampleLength = c.maxImportant;
    Rig rig(o);
    FakeEvent e;
    e.id = 0xabc;
    e.text = std::string(c.textLen, 'x');
    // 1.5 s plus 250 ns must come out as a Latency of 1.50000025, so the nanoseconds have to
    // survive the conversion to seconds.
    e.duration = std::chrono::milliseconds(1500) + std::chrono::nanoseconds(250);
    // The second argument is in milliseconds. Ts is expected in whole seconds, so the 250 ms are
    // dropped.
    e.ts = At(1447409070, 250);
    e.connId = "17";
    if (c.important) {
      e.warnings = 3;
    } else {
      e.duration = std::chrono::milliseconds(250);
    }
    rig.collector->OnEvent(e);
    auto s = rig.samples.try_recv();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Text.size(), c.wantLen) << c.name;
    EXPECT_EQ(s->Truncated, c.wantLen < c.textLen) << c.name;
    EXPECT_EQ(s->Query, 0xabcu);
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Ts, 1447409070u);
    EXPECT_EQ(s->Database, "db");
    EXPECT_EQ(s->User, "u");
    EXPECT_EQ(s->Origin, "10.0.0.1");
    EXPECT_EQ(s->ConnectionId, "17");
    EXPECT_EQ(s->SampleWarnings, c.important ? 3u : 0u);
    EXPECT_DOUBLE_EQ(s->Latency, c.important ? 1.50000025 : 0.25);
  }
}

TEST(SampleStats, FullSamplesQueueCountsAFailedSend) {
  Rig rig;
  // 64 is the capacity of Rig::samples; if that changes, this loop must change with it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rig.samples.try_send({}));
  FakeEvent e;
  rig.collector->OnEvent(e);
  // A full samples queue does not hold back registration: the digest still goes out.
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateSampleSendFailed}));
}

TEST(SampleStats, DisabledSamplingOnlyRegisters) {
  Rig rig({}, 500, /*sampling=*/false);
  FakeEvent e;
  // With sampling on, a failed event would also report important and sent states, so their absence
  // below shows that sampling is off.
  e.error = "oops";
  rig.collector->OnEvent(e);
  rig.collector->OnEvent(e);
  e.id = 2;
  rig.collector->OnEvent(e);
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateDigestSent}));
  EXPECT_EQ(rig.digests.size(), 2u);
}

TEST(SampleStats, DryRunChangesNothing) {
  std::vector<std::vector<SampleState>> runs;
  for (bool dry : {false, true}) {
    SampleStatsOptions o;
    o.dryRun = dry;
    Rig rig(o);
    for (uint64_t id = 1; id <= 20; ++id) {
      FakeEvent e;
      // Spreads 20 events over the ids 0 to 6, so each family comes back two or three times. Every
      // third event fails: the ninth, for example, is a failure of family 2.
      e.id = id % 7;
      e.error = id % 3 ? "" : "x";
      rig.collector->OnEvent(e);
    }
    runs.push_back(drain(rig.states));
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(SampleStats, RegistrationRemembersQueuedIdsOnlyAndLogsNewFamilies) {
  TempDir dir;
  const fs::path file = dir.path / "queries.csv";
  auto qlog = QueryLog::Open(file.string(), 0);
  ASSERT_TRUE(qlog);
  SampleStatsOptions o;
  o.maxQuerySlots = 2;
  o.queryLog = qlog->get();
  // With sampling off, the states hold registration results only. The single digest slot lets the
  // test choose which registrations fail.
  Rig rig(o, /*digestRoom=*/1, /*sampling=*/false);
  auto see = [&](uint64_t id) {
    FakeEvent e;
    e.id = id;
    e.digest = "select ?";
    e.text = "SELECT " + std::to_string(id);
    rig.collector->OnEvent(e);
  };
  see(1);  // queued, logged
  see(2);  // queue full: discarded, not remembered, not logged
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateDigestDiscarded}));
  // Frees the only slot; otherwise the next new family would be discarded too.
  ASSERT_TRUE(rig.digests.try_recv());
  see(1);  // remembered: nothing to do
  see(2);  // now queued and logged
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent}));
  ASSERT_TRUE(rig.digests.try_recv());
  see(3);  // queued and logged; the set was full, so 1 is evicted
  ASSERT_TRUE(rig.digests.try_recv());
  see(1);  // registered (and logged) again after its eviction; 2 is evicted
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateDigestSent}));
  ASSERT_TRUE((*qlog)->Flush());
  const std::string rows = readFile(file);
  const std::vector<std::string> ids{"1", "2", "3", "1"};
  size_t at = 0;
  for (const auto& id : ids) {
    // Each search starts at the previous match, so the rows must appear in this order.
    // Neighbouring ids differ, so a search cannot find the same row again, and the last "1" has to
    // be a second row.
    at = rows.find("," + id + ",select ?,SELECT " + id + "\n", at);
    ASSERT_NE(at, std::string::npos) << id << "\n" << rows;
  }
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4) << rows;
}

TEST(SampleStats, PasswordsAreRedactedInSamplesAndTheQueryLog) {
  TempDir dir;
  const fs::path file = dir.path / "queries.csv";
  auto qlog = QueryLog::Open(file.string(), 0);
  ASSERT_TRUE(qlog);
  SampleStatsOptions o;
  o.queryLog = qlog->get();
  o.maxSampleLength = 30;  // cut inside the literal, after redaction
  Rig rig(o);
  FakeEvent e;
  e.id = 77;
  e.digest = "alter role app password ?";
  e.text = "ALTER ROLE app PASSWORD 'correct horse battery staple'";
  rig.collector->OnEvent(e);
  auto s = rig.samples.try_recv();
  ASSERT_TRUE(s);
  // The redacted text is 29 bytes and fits the limit of 30, hence no truncation. Cutting the raw
  // text first would have left 24 bytes of statement, the opening quote and "corre" of the
  // password.
  EXPECT_EQ(s->Text, "ALTER ROLE app PASSWORD '***'");
  EXPECT_FALSE(s->Truncated);
  ASSERT_TRUE((*qlog)->Flush());
  const std::string rows = readFile(file);
  EXPECT_NE(rows.find(",77,alter role app password ?,ALTER ROLE app PASSWORD '***'\n"), std::string::npos)
      << rows;
  EXPECT_EQ(rows.find("horse"), std::string::npos);
}

TEST(SampleStats, QueryLogGoesOnPastTheRememberedFamilies) {
  TempDir dir;
  const fs::path file = dir.path / "queries.csv";
  auto qlog = QueryLog::Open(file.string(), 0);
  ASSERT_TRUE(qlog);
  SampleStatsOptions o;  // 5,000 remembered ids
  o.queryLog = qlog->get();
  Rig rig(o, /*digestRoom=*/1, /*sampling=*/false);
  for (uint64_t id = 1; id <= 6000; ++id) {
    FakeEvent e;
    e.id = id;
    e.digest = "select ?";
    e.text = "SELECT " + std::to_string(id);
    rig.collector->OnEvent(e);
    // Empties the one-slot queue, since a family whose digest is discarded is not logged.
    ASSERT_TRUE(rig.digests.try_recv());
  }
  ASSERT_TRUE((*qlog)->Flush());
  const std::string rows = readFile(file);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 6000);
  EXPECT_NE(rows.find(",6000,select ?,SELECT 6000\n"), std::string::npos);
}

TEST(SampleStats, TaskDrainsItsQueueThenSignals) {
  Rig rig;
  // A separate event type with just the accessors used here. The views point into its own strings,
  // so they last only as long as the event.
  struct Ev {
    std::string action = "query", database, origin, text = "SELECT 1", error, user, digest = "select ?";
    std::vector<digest::Tag> tags;
    std::string_view Action() const { return action; }
    std::string_view Database() const { return database; }
    util::Duration Duration() const { return {}; }
    std::string_view Error() const { return error; }
    bool IsCursorOp() const { return false; }
    std::string_view Origin() const { return origin; }
    // All events share one id, so three events give one registration and, as expected below, one
    // sample.
    uint64_t QueryID() const { return 9; }
    const std::vector<digest::Tag>& Tags() const { return tags; }
    std::string_view Text() const { return text; }
    bool TextIsEmpty() const { return text.empty(); }
    util::Time Timestamp() const { return {}; }
    uint32_t Warnings() const { return 0; }
    std::string_view Digest() const { return digest; }
    std::string_view User() const { return user; }
    std::string ConnectionId() const { return ""; }
  };
  util::Chan<std::shared_ptr<const Ev>> in(1024);
  for (int i = 0; i < 3; ++i) in.send(std::make_shared<const Ev>());
  // RunSampleStats runs on this thread, so the input is filled and closed beforehand; the close is
  // what lets it finish after the third event.
  in.close();
  util::Chan<int> quit(1);
  RunSampleStats(in, *rig.collector, &quit);
  EXPECT_EQ(quit.try_recv(), 1);
  EXPECT_EQ(drain(rig.states), (std::vector<SampleState>{kStateDigestSent, kStateSampleSent}));
}

// ---- query log ---------------------------------------------------------------------------------

TEST(QueryLog, RowFormModeAndAppend) {
  TempDir dir;
  const fs::path file = dir.path / "q.csv";
  // The temporary stream closes at the end of the statement, so the line is on disk before the log
  // opens the file.
  std::ofstream(file) << "earlier\n";
  ::chmod(file.c_str(), 0600);
  const char* tz = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Later `tz` is tested only for
  // null, to tell an unset variable from an empty one.
  const std::string oldTz = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  {
    auto q = QueryLog::Open(file.string(), 4096);
    ASSERT_TRUE(q);
    // The largest 64-bit id must print unsigned. 123 ms plus 456 us gives the fraction .123456,
    // while the whole second in the next row prints none. The text holds quotes, a comma and a
    // newline, so it is quoted with its inner quotes doubled.
    ASSERT_TRUE((*q)->WriteRow(At(1447409045, 123) + std::chrono::microseconds(456), 18446744073709551615ull,
                               "select ? from t where a = ?", "SELECT \"x\", 1\nFROM t WHERE a = 'b'"));
    ASSERT_TRUE((*q)->WriteRow(At(1447409046), 7, "a,b", "plain"));
    EXPECT_EQ(readFile(file), "earlier\n");  // still buffered
  }                                          // closing flushes
  tz ? ::setenv("TZ", oldTz.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(readFile(file),
            "earlier\n"
            "2015-11-13 10:04:05.123456 +0000 UTC,18446744073709551615,select ? from t where a = ?,"
            "\"SELECT \"\"x\"\", 1\nFROM t WHERE a = 'b'\"\n"
            "2015-11-13 10:04:06 +0000 UTC,7,\"a,b\",plain\n");

  // With the umask cleared, the mode read back is exactly the one the log asks for when it creates
  // a file.
  const fs::path fresh = dir.path / "new.csv";
  ::umask(0);
  auto q = QueryLog::Open(fresh.string(), 10);
  ASSERT_TRUE(q);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(022);
  // A row larger than the buffer goes out at once.
  ASSERT_TRUE((*q)->WriteRow(At(1), 1, "d", "a text longer than ten bytes"));
  EXPECT_NE(readFile(fresh).find("a text longer"), std::string::npos);

  // Open does not create missing parent directories; it fails.
  EXPECT_FALSE(QueryLog::Open((dir.path / "missing" / "x.csv").string(), 0));
}

TEST(QueryLog, FlusherWritesEverySecondAndAtStop) {
  TempDir dir;
  const fs::path file = dir.path / "q.csv";
  // A buffer of 1 MiB, so a row cannot reach the file just by filling it.
  auto q = QueryLog::Open(file.string(), 1 << 20);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->WriteRow(At(1), 1, "d", "first"));
  {
    // Leaving the block requests the stop and joins the thread, so the last flush is over before
    // the final check. The log is declared outside because the thread uses it until then.
    std::jthread flusher([&](std::stop_token st) { FlushQueryLogEverySecond(**q, st); });
    // Without any explicit flush, the row reaches the file within the next whole second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls instead of sleeping for a fixed time, and gives up after five seconds if nothing
    // arrives.
    while (readFile(file).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(readFile(file).find("first"), std::string::npos);
    ASSERT_TRUE((*q)->WriteRow(At(1), 2, "d", "second"));
  }  // stop: one last flush
  EXPECT_NE(readFile(file).find("second"), std::string::npos);
}

// Log rotation renames the file, then asks for the reopen: the buffered rows end the old file,
// later ones start the new; a path that cannot be opened keeps the old file.
TEST(QueryLog, ReopenAfterRenameGoesOnInANewFile) {
  TempDir dir;
  const fs::path file = dir.path / "q.csv";
  auto q = QueryLog::Open(file.string(), 1 << 20);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->WriteRow(At(1), 1, "d", "before"));
  // The open descriptor follows the renamed file, so what is written before the reopen lands in
  // q.csv.1.
  fs::rename(file, dir.path / "q.csv.1");
  ASSERT_TRUE((*q)->Reopen());
  ASSERT_TRUE((*q)->WriteRow(At(1), 2, "d", "after"));
  ASSERT_TRUE((*q)->Flush());
  EXPECT_NE(readFile(dir.path / "q.csv.1").find("before"), std::string::npos);
  EXPECT_EQ(readFile(dir.path / "q.csv.1").find("after"), std::string::npos);
  EXPECT_EQ(readFile(file).find("before"), std::string::npos);
  EXPECT_NE(readFile(file).find("after"), std::string::npos);

  fs::remove(file);
  fs::create_directory(file);  // the path is now a directory: reopening fails
  EXPECT_FALSE((*q)->Reopen());
  ASSERT_TRUE((*q)->WriteRow(At(1), 3, "d", "kept"));
  // The log still holds the removed file open, so the row goes to a file without a name and only
  // the result of Flush can be checked.
  EXPECT_TRUE((*q)->Flush());
}

}  // namespace
}  // namespace zurid::metrics

namespace zurid::metrics {
namespace {

// A tmpfs of 64 KiB mounted over a fresh directory (root only; skipped where mounting fails).
struct TinyTmpfs {
  TinyTmpfs() {
    if (::geteuid() != 0) return;
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~TinyTmpfs() {
    // Runs before the member `dir` is destroyed, so the mount is gone when the directory is
    // removed. MNT_DETACH lets the unmount succeed even with files still open.
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  // Fills the file system, then frees `free` bytes at the end of the filler.
  void fill(std::size_t free) {
    const int fd = ::open((dir.path / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    off_t size = 0;
    // Writes until the file system refuses, adding up the bytes really written, since the last
    // write may be short.
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(free)), 0);
    ::close(fd);
  }
  TempDir dir;
  bool mounted = false;
};

TEST(QueryLog, FullDiskKeepsRowsWholeAndWarnsOncePerMinute) {
  TinyTmpfs disk;
  if (!disk.mounted) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path file = disk.dir.path / "q.csv";
  util::Time now = At(1447409070);
  // The clock reads `now` by reference, so the test moves time by changing the variable.
  auto q = QueryLog::Open(file.string(), 16384, [&] { return now; });
  ASSERT_TRUE(q);
  disk.fill(4096);  // one page left: a buffer of rows goes in part, cut inside a row
  log::ScopedCapture cap(log::WARN);
  uint64_t id = 0;
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i, ++id)
      (void)(*q)->WriteRow(At(1), id, "select ?", "SELECT " + std::to_string(id) + std::string(60, ' '));
  };
  // The padding alone is 24,000 bytes, more than the free page and the 16384-byte buffer together
  // (20,480). As no row may be lost, refused rows have to be held beyond the configured size.
  write(400);  // ~ 30 KB: the buffer is flushed and refused again and again
  EXPECT_FALSE((*q)->Flush());
  const std::string partial = readFile(file);
  ASSERT_FALSE(partial.empty());
  EXPECT_EQ(partial.back(), '\n') << "the file ends with a whole row";
  EXPECT_EQ(cap.Count("query log " + file.string() + ": "), 1u) << "one line a minute";
  now += std::chrono::minutes(1);
  // The minute that has passed allows one more report. The second flush falls in the same minute
  // and stays silent, so the total is two.
  EXPECT_FALSE((*q)->Flush());
  EXPECT_FALSE((*q)->Flush());
  EXPECT_EQ(cap.Count("rows dropped since the last report"), 2u);
  ASSERT_TRUE(fs::remove(disk.dir.path / "filler"));
  ASSERT_TRUE((*q)->Flush());  // space is back: the kept rows follow the written ones
  std::istringstream in(readFile(file));
  std::string line;
  uint64_t want = 0;
  // `want` is both the next expected id and the number of rows read. Only the end of each line is
  // compared, because the printed time depends on the local zone.
  while (std::getline(in, line)) {
    const std::string tail =
        "," + std::to_string(want) + ",select ?,SELECT " + std::to_string(want) + std::string(60, ' ');
    // Guards the unsigned subtraction below, which would wrap on a line shorter than the tail.
    ASSERT_GT(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    // Three commas mean four fields; two rows run together would have more.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
    ++want;
  }
  EXPECT_EQ(want, id) << "every row once, in order, none cut";
}

}  // namespace
}  // namespace zurid::metrics
