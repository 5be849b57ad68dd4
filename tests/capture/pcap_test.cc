// The capture handle over capture files written by the test, over the reference captures
// (compared with an independent decode), and over the live loopback device when permitted.
#include "capture/pcap.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/log.h"

namespace zurid::capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 10.1.2.3:40000 -> 10.0.0.5:5432 over Ethernet, payload "hello" and a sequence number.
Bytes TcpFrame(uint32_t seq, uint16_t dport = 5432) {
  // The frame is 59 bytes: 14 of Ethernet, 20 of IPv4, 20 of TCP and 5 of payload. The IP total
  // length of 45 is 20 + 20 + 5, so it must change with the payload. The checksums are left at
  // zero.
  Bytes f = {0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0x08,
             0x00,  //
             0x45,
             0,
             0,
             45,
             0,
             1,
             0x40,
             0,
             0x40,
             6,
             0,
             0,
             10,
             1,
             2,
             3,
             10,
             0,
             0,
             5,  //
             0x9C,
             0x40,
             static_cast<uint8_t>(dport >> 8),
             static_cast<uint8_t>(dport),
             static_cast<uint8_t>(seq >> 24),
             static_cast<uint8_t>(seq >> 16),
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             0,
             0,
             0,
             1,
             0x50,
             0x18,
             0xFF,
             0xFF,
             0,
             0,
             0,
             0,  //
             'h',
             'e',
             'l',
             'l',
             'o'};
  return f;
}
// A UDP datagram: counted by the handle, never handed to the consumer.
const Bytes kUdpFrame = {0,    0,    0,    0,    0, 0,  0,    0, 0,    0,  0, 0, 0x08, 0x00,  //
                         0x45, 0,    0,    30,   0, 1,  0x40, 0, 0x40, 17, 0, 0, 10,   1,
                         2,    3,    10,   0,    0, 5,  //
                         0x9C, 0x40, 0x15, 0x38, 0, 10, 0,    0, 'h',  'i'};

struct Rec {
  Bytes bytes;
  uint32_t wireLen = 0;  // 0: same as the captured length
};

// Writes an Ethernet capture file.
std::string WriteCapture(const std::string& name, const std::vector<Rec>& recs) {
  // The process id and the name keep test processes that run at the same time from writing to the
  // same file.
  auto path = (fs::temp_directory_path() / fmt::format("zurid_capture_{}_{}.pcap", getpid(), name)).string();
  // A dead handle captures nothing; it only supplies the link type and snapshot length that go
  // into the file header, which OpenOffline later reads back.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  EXPECT_NE(d, nullptr) << pcap_geterr(dead);
  uint32_t usec = 0;
  for (const auto& r : recs) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000;
    h.ts.tv_usec = usec++;
    h.caplen = static_cast<bpf_u_int32>(r.bytes.size());
    // A wire length above the captured length is what marks a frame as cut by the snapshot.
    h.len = r.wireLen ? r.wireLen : h.caplen;
    // pcap_dump has the signature of a pcap_loop callback, so the dumper travels as its u_char*
    // user argument.
    pcap_dump(reinterpret_cast<u_char*>(d), &h, r.bytes.data());
  }
  // Closing flushes buffered records, so it has to happen before the path is handed to a reader.
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

// Every test here reads the same six frames, and the expected numbers follow from their order: 1
// is TCP seq 1, 2 is UDP, 3 is seq 2, 4 is the truncated seq 99, 5 is seq 3 to port 6000 and 6 is
// seq 4. Adding or moving a frame changes the counts below.
class CaptureFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The bytes are a complete frame; only the wire length of 200 against 59 captured bytes makes
    // it truncated. Its seq of 99 would stand out if it ever reached a callback.
    Bytes truncated = TcpFrame(99);
    path_ = WriteCapture(
        test_info_->name(),
        {{TcpFrame(1)}, {kUdpFrame}, {TcpFrame(2)}, {truncated, 200}, {TcpFrame(3, 6000)}, {TcpFrame(4)}});
  }
  void TearDown() override { fs::remove(path_); }
  // A failed open is recorded as a test failure and gives null, so the caller still has to check
  // the pointer before using it.
  std::unique_ptr<Pcap> Open() {
    auto p = Pcap::OpenOffline(path_);
    EXPECT_TRUE(p.has_value()) << p.error().msg;
    return p ? std::move(*p) : nullptr;
  }
  const ::testing::TestInfo* test_info_ = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string path_;
};

TEST_F(CaptureFileTest, OpenOfflineReadsSnaplenAndLinkType) {
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->FileName, path_);
  EXPECT_EQ(p->Snaplen, 65535);
  EXPECT_EQ(p->Datalink(), DLT_EN10MB);
}

TEST(CaptureOpenTest, MissingFileGivesLibpcapText) {
  auto p = Pcap::OpenOffline("/nonexistent/zurid.pcap");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().msg.find("No such file"), std::string::npos) << p.error().msg;
}

TEST_F(CaptureFileTest, AlloclessLoopReusesOneRecordAndCountsEveryFrame) {
  auto p = Open();
  std::vector<uint32_t> seqs;
  std::set<const TcpPacket*> records;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    seqs.push_back(pkt.Seq);
    records.insert(&pkt);
    EXPECT_EQ(std::string(pkt.Payload.begin(), pkt.Payload.end()), "hello");
    return false;
  });
  // The UDP frame and the truncated frame are skipped but counted.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(records.size(), 1u);
  // All four callbacks got the address of the handle's own record, so what a callback sees lasts
  // only until the next frame is decoded into it.
  EXPECT_EQ(*records.begin(), &p->Packet);
  EXPECT_EQ(p->PacketCount(), 6u);
}

TEST_F(CaptureFileTest, CallbackReturningTrueStopsAfterThatPacket) {
  for (bool allocless : {false, true}) {
    auto p = Open();
    std::vector<uint32_t> seqs;
    // Both loops accept the same callable, so one lambda checks that they stop alike.
    auto cb = [&](TcpPacket& pkt) {
      seqs.push_back(pkt.Seq);
      return pkt.Seq == 2;
    };
    if (allocless) {
      p->LoopWithCallbackAllocless(0, cb);
    } else {
      p->LoopWithCallback(0, cb);
    }
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2})) << allocless;
    // Stopping at seq 2 means frames 1 to 3 were read: the skipped UDP frame counts, and so does
    // the packet that ended the loop.
    EXPECT_EQ(p->PacketCount(), 3u);
  }
}

TEST_F(CaptureFileTest, CountLimitsFrames) {
  auto p = Open();
  int n = 0;
  // The limit applies to frames read, not to packets delivered, so the UDP frame uses up one of
  // the three. The comma expression counts the call and then returns false to go on.
  p->LoopWithCallback(3, [&](TcpPacket&) { return ++n, false; });
  EXPECT_EQ(n, 2);  // frames 1 and 3 of the first three are TCP
  EXPECT_EQ(p->PacketCount(), 3u);
}

TEST_F(CaptureFileTest, CallbackExceptionStopsTheLoopAndReachesTheCaller) {
  auto p = Open();
  int calls = 0;
  // The lambda spells out its bool return type because a body that only throws would be deduced as
  // void.
  EXPECT_THROW(p->LoopWithCallbackAllocless(0,
                                            [&](TcpPacket&) -> bool {
                                              ++calls;
                                              throw std::runtime_error("boom");
                                            }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The handle stays usable.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls, false; });
  // The second loop resumes after the frame whose callback threw: seq 2, 3 and 4 add three calls
  // to the first one.
  EXPECT_EQ(calls, 4);
}

TEST_F(CaptureFileTest, NextEx2StatusesAndGetPacket) {
  auto p = Open();
  // Each NextEx2 call consumes one frame. Status 1 comes with a decoded packet, while 0 means the
  // frame was read and counted but gave no packet.
  auto [a, s1] = p->NextEx2();
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(a.Seq, 1u);
  auto [b, s2] = p->NextEx2();  // UDP: an empty packet
  EXPECT_EQ(s2, 0);
  EXPECT_EQ(b.Seq, 0u);
  EXPECT_TRUE(b.Payload.empty());
  EXPECT_EQ(p->PacketCount(), 2u);

  // The generator takes over the handle, leaving p null, and carries on at frame 3 because two
  // frames are already consumed.
  LibpcapTcpPacketGenerator gen(std::move(p));
  std::vector<uint32_t> seqs;
  for (;;) {
    // GetPacket does not surface the truncated frame 4 as an error or an empty packet; it moves on
    // to the next TCP packet and reports an error only at the end of the file.
    auto pkt = gen.GetPacket();
    if (!pkt) {
      EXPECT_EQ(pkt.error().msg, kEOF);
      break;
    }
    seqs.push_back(pkt->Seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{2, 3, 4}));
  // At the end of a capture file pcap_next_ex returns -2, and asking again after the end gives the
  // same status.
  EXPECT_EQ(gen.NextEx2().second, -2);
}

TEST_F(CaptureFileTest, FiltersAccumulateOnlyWhenInstalled) {
  auto p = Open();
  // The expression lacks a port number and does not compile, so nothing is installed and the list
  // of filters must stay empty.
  auto bad = p->Setfilter("tcp port");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().msg.empty());
  EXPECT_TRUE(p->Filters.empty());

  ASSERT_TRUE(p->Setfilter("tcp dst port 5432").has_value());
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp dst port 5432"});
  std::vector<uint32_t> seqs;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) { return seqs.push_back(pkt.Seq), false; });
  // Seq 3 is missing because it goes to port 6000. The truncated seq 99 does match the filter, and
  // is still dropped because it was cut.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 4}));
}

TEST_F(CaptureFileTest, BreakLoopFromInsideTheCallback) {
  auto p = Open();
  int n = 0;
  // The callback returns false throughout, so only the break request can end the loop. It takes
  // effect before the next packet is delivered, which keeps n at 1.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
    if (++n == 1) p->BreakLoop();
    return false;
  });
  EXPECT_EQ(n, 1);
}

TEST_F(CaptureFileTest, StatsOfAFileAndCloseTwice) {
  auto p = Open();
  auto st = p->Getstats();  // libpcap keeps no statistics for files
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().msg.empty());
  // Closing a second time must do nothing, and BreakLoop must cope with a handle that is already
  // gone.
  p->Close();
  p->Close();
  p->BreakLoop();  // after Close: harmless
  EXPECT_FALSE(p->IsOpen());
}

TEST(StatTest, Texts) {
  Stat s{1, 2, 3, 4};
  EXPECT_EQ(s.String(), "Captured: 1\nReceived: 2\nDropped: 3\nIfDropped: 4");
  // The text is a bare "stat" member without enclosing braces, so it has to be placed inside a
  // JSON object.
  EXPECT_EQ(s.JsonString(), R"("stat":{"captured":1,"received":2,"dropped":3,"ifDropped":4})");
  // The largest 32-bit value must print as unsigned; a signed conversion would show -1.
  Stat big{4294967295u, 0, 0, 0};
  EXPECT_EQ(big.JsonString(), R"("stat":{"captured":4294967295,"received":0,"dropped":0,"ifDropped":0})");
}

// ---- Live devices -------------------------------------------------------------------------

TEST(LiveCaptureTest, SettersAndNegativeBufferSize) {
  // Creating the handle and setting its options happen before activation, so these checks run
  // without capture rights. Only the part that needs an active handle is conditional.
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  auto& h = **p;
  EXPECT_EQ(h.Device, "lo");  // names are used as given
  auto neg = h.SetBufferSize(-1);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().msg, "negative buffer size");
  ASSERT_TRUE(h.SetSnaplen(1500).has_value());
  EXPECT_EQ(h.Snaplen, 1500);
  ASSERT_TRUE(h.SetPromisc(true).has_value());
  EXPECT_EQ(h.Promisc, 1);
  ASSERT_TRUE(h.SetTimeout(25).has_value());
  EXPECT_EQ(h.Timeout, 25);
  if (h.Activate().has_value()) {
    // Setting the snapshot length of an active capture is refused with libpcap's status.
    auto again = h.SetSnaplen(100);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().msg, fmt::format("(errnum={})", PCAP_ERROR_ACTIVATED));
    // A refused setter leaves the field at the last accepted value, so it still describes the
    // running capture.
    EXPECT_EQ(h.Snaplen, 1500);
  }
}

TEST(LiveCaptureTest, OpenFailureLogsStepAndError) {
  log::ScopedCapture logs(log::INFO);
  // The unknown device passes creation and is only refused on activation, which is why the log
  // names Activate as the failing step.
  auto p = customPcapOpenLive("zurid-no-such-dev0", 1 << 20, 65535, false, 0);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().msg, fmt::format("(errnum={})", PCAP_ERROR_NO_SUCH_DEVICE));
  EXPECT_TRUE(logs.Contains(fmt::format("Activate failed: (errnum={})", PCAP_ERROR_NO_SUCH_DEVICE)))
      << testing::PrintToString(logs.Lines());

  // The bad buffer size is refused before activation, so this case gives the same result with or
  // without capture rights.
  auto neg = customPcapOpenLive("lo", -5, 65535, false, 0);
  ASSERT_FALSE(neg.has_value());
  EXPECT_TRUE(logs.Contains("SetBufferSize failed: negative buffer size"));
}

// Any failure to open becomes null, which the callers treat as a reason to skip or as a failed
// assertion.
std::unique_ptr<Pcap> OpenLo(int timeoutMs) {
  auto p = customPcapOpenLive("lo", 1 << 20, 65535, false, timeoutMs);
  if (!p) return nullptr;
  return std::move(*p);
}

TEST(LiveCaptureTest, TimeoutRaisedToMinimum) {
  // This first handle is only a probe and is closed at once; after it succeeds, a failed open in
  // the loop below is a real failure.
  if (!OpenLo(0)) GTEST_SKIP() << "no permission to capture on lo";
  // Timeouts below 10 ms are raised to 10 and larger ones are kept: 0 and 5 become 10, while 50
  // stays 50.
  for (auto [asked, used] : {std::pair{0, 10}, {5, 10}, {10, 10}, {50, 50}}) {
    auto p = OpenLo(asked);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Timeout, used) << asked;
    EXPECT_EQ(p->Promisc, 0);
  }
}

TEST(LiveCaptureTest, OpenInOneStep) {
  Pcap p;
  p.Device = "lo";
  p.Snaplen = 2000;
  p.Timeout = 10;
  auto r = p.Open();
  if (!r) GTEST_SKIP() << r.error().msg;
  // Linux presents the loopback device with Ethernet framing.
  EXPECT_EQ(p.Datalink(), DLT_EN10MB);
  EXPECT_TRUE(p.Getstats().has_value());

  Pcap missing;
  missing.Device = "zurid-no-such-dev0";
  auto bad = missing.Open();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().msg.empty());
}

TEST(LiveCaptureTest, BreakLoopFromAnotherThreadEndsAnIdleLoop) {
  auto p = OpenLo(10);
  if (!p) GTEST_SKIP() << "no permission to capture on lo";
  // A filter that matches nothing: the loop only returns because it is broken.
  ASSERT_TRUE(p->Setfilter("tcp port 1 and tcp port 2").has_value());
  std::atomic<bool> started{false};
  std::thread loop([&] {
    // The flag is set just before the loop call, so the main thread may still get its break in
    // first.
    started = true;
    p->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });
  });
  while (!started) std::this_thread::yield();
  // A break that lands before pcap_loop starts is kept by libpcap, so one call is enough.
  p->BreakLoop();
  // Returning from join is the main check, since a lost break would hang here. It also ensures
  // that the loop no longer uses the handle when the statistics are read.
  loop.join();
  auto st = p->Getstats();
  ASSERT_TRUE(st.has_value()) << st.error().msg;
  EXPECT_EQ(st->Captured, 0u);
}

// ---- Reference captures -------------------------------------------------------------------

struct Seen {
  size_t payload = 0;
  std::string src, dst;
};

std::string ReadMaybeGz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string Endpoint(const std::string& ip, const std::string& port) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
}

class ReferenceCaptureTest : public testing::TestWithParam<const char*> {};

TEST_P(ReferenceCaptureTest, PayloadFramesAndEndpointsMatchIndependentDecode) {
  std::string dir = ZURID_FIXTURES_DIR;
  std::string name = GetParam();
  std::string pcapPath = dir + "/" + name + ".pcap";
  std::string tsv = ReadMaybeGz(dir + "/" + name + ".tshark_msgs.tsv");
  if (tsv.empty()) tsv = ReadMaybeGz(dir + "/" + name + ".tshark_msgs.tsv.gz");
  if (!fs::exists(pcapPath) || tsv.empty()) GTEST_SKIP() << "reference capture not present";

  auto h = Pcap::OpenOffline(pcapPath);
  ASSERT_TRUE(h.has_value()) << h.error().msg;
  auto& p = **h;
  std::map<uint32_t, Seen> seen;  // frame number -> decode
  size_t tcp = 0, withPayload = 0;
  p.LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    ++tcp;
    if (!pkt.Payload.empty()) {
      ++withPayload;
      // The key relies on PacketCount already including the frame in hand, so the first frame is
      // 1, in step with the frame column of the other decode.
      seen[p.PacketCount()] = {pkt.Payload.size(), pkt.GetSrc(), pkt.GetDst()};
    }
    return false;
  });
  // The captures hold TCP only, recorded with a full snapshot length.
  EXPECT_EQ(tcp, p.PacketCount());

  // Every frame in which the independent decode found protocol messages must be a payload
  // frame of ours with the same endpoints.
  std::istringstream in(tsv);
  std::string line;
  std::getline(in, line);  // header
  std::set<uint32_t> frames;
  size_t mismatches = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> col;
    std::istringstream ls(line);
    for (std::string c; std::getline(ls, c, '\t');) col.push_back(c);
    // Column 0 is the frame number, 3 and 4 are the source address and port, 5 and 6 the
    // destination. getline yields no field after a trailing tab, so an empty last column is not
    // counted.
    ASSERT_GE(col.size(), 7u) << line;
    uint32_t frame = static_cast<uint32_t>(std::stoul(col[0]));
    // A frame can appear in several rows; only its first row is checked.
    if (!frames.insert(frame).second) continue;
    auto it = seen.find(frame);
    if (it == seen.end()) {
      ADD_FAILURE() << name << ": frame " << frame << " has no payload in our decode";
      // Both kinds of mismatch share this counter, and the sixth one ends the comparison to keep
      // the output short.
      if (++mismatches > 5) break;
      continue;
    }
    if (it->second.src != Endpoint(col[3], col[4]) || it->second.dst != Endpoint(col[5], col[6])) {
      ADD_FAILURE() << name << ": frame " << frame << " " << it->second.src << " -> " << it->second.dst;
      if (++mismatches > 5) break;
    }
  }
  // A table holding only its header would otherwise pass without comparing anything.
  EXPECT_FALSE(frames.empty());
  // Frames we see with payload and the other decode does not are continuation segments of a
  // long message (or encrypted traffic); never the other way round.
  EXPECT_GE(withPayload, frames.size());
  RecordProperty("payload_frames", static_cast<int>(withPayload));
  RecordProperty("message_frames", static_cast<int>(frames.size()));
}

// Each name becomes its own test and is skipped on its own when its files are absent. A new entry
// needs a .pcap and a .tshark_msgs.tsv, plain or gzipped, under the same base name.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceCaptureTest,
                         testing::Values("simple", "extended", "auth", "mixed_ipv6"));

}  // namespace
}  // namespace zurid::capture
