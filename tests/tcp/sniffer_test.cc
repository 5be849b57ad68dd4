/*
 * Runs the sniffer over scripted frames or capture files and checks which connections it opens and
 * closes and what their handlers are told. A Harness passes a FakeSource and a Recorder's factory
 * to TcpConnectionSniffer::setup; Run then pulls the frames, and the results appear as Recorder
 * lines such as "2:Clear" and as numbers on the event channel: 1 for an opening, 2 for a close by
 * FIN or RST, 3 for an eviction. Further tests compare the capture filter with fixed text and with
 * libpcap's verdicts, and check the buffer budget. Results are read after Run returns, or once
 * delivery was awaited.
 */
#include "tcp/sniffer.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "reassembly_fixture.h"
#include "sniffer_fixture.h"
#include "tcp/devices.h"
#include "tcp/reassembly_stats.h"

namespace zurid::tcp {
namespace {

using namespace zurid::tcp::testing;
using Log = std::vector<std::string>;
constexpr uint16_t kAck = capture::ACK, kSyn = capture::SYN, kSynAck = capture::SYN | capture::ACK;
constexpr uint16_t kFin = capture::FIN | capture::ACK, kRst = capture::RST;

// The two servers differ in port alone, and A and B in address alone, so a key that left out the
// client's address would merge A and B.
const Endpoint S{"127.0.0.1", 5432}, S2{"127.0.0.1", 5433};
const Endpoint A{"10.0.0.1", 40000}, B{"10.0.0.2", 40000}, C{"10.0.0.3", 40001};

// Every handler call of every connection in one ordered log, "<n>:<call>" with n counting the
// handlers the factory made.
struct Recorder {
  std::mutex mu;
  Log lines;
  // A deque, because each handler keeps a pointer to its own log and emplace_back on a deque
  // leaves the existing elements where they are; a vector could move them.
  std::deque<Log> perConn;
  int made = 0;
  bool throwFirst = false;

  // Lets the base class write to the connection's own log, then copies that line with the
  // handler's number into the merged log. Both steps lock the same non-recursive mutex, so the
  // copy has to wait until the base call has released it.
  struct Tagged : RecordingHandler {
    Tagged(Recorder* r, int id, Log* own) : RecordingHandler(own, &r->mu), r_(r), id_(id), own_(own) {}
    void OnClear() override { RecordingHandler::OnClear(), copy(); }
    void OnReset() override { RecordingHandler::OnReset(), copy(); }
    bool OnRequest(util::Time ts, TcpReader* rd) override {
      return wrap([&] { return RecordingHandler::OnRequest(ts, rd); });
    }
    bool OnResponse(util::Time ts, TcpReader* rd) override {
      return wrap([&] { return RecordingHandler::OnResponse(ts, rd); });
    }
    // A handler told to fail throws after it has logged its call, so the line is copied on that
    // path too before the exception goes on to the sniffer.
    template <class F>
    bool wrap(F f) {
      try {
        bool v = f();
        copy();
        return v;
      } catch (...) {
        copy();
        throw;
      }
    }
    // Takes the last line of the connection's own log, which is right because every base call adds
    // exactly one line and the calls of one connection do not overlap.
    void copy() {
      std::lock_guard lk(r_->mu);
      r_->lines.push_back(fmt::format("{}:{}", id_, own_->back()));
    }
    Recorder* r_;
    int id_;
    Log* own_;
  };

  // The handlers keep pointers into this Recorder, so it must outlive them. Numbers start at 1, in
  // the order in which connections are created, and the number also decides which handler
  // `throwFirst` makes fail.
  TcpConnectionHandlerFactory factory() {
    return [this]() -> std::unique_ptr<TcpConnectionHandler> {
      std::lock_guard lk(mu);
      perConn.emplace_back();
      auto h = std::make_unique<Tagged>(this, ++made, &perConn.back());
      if (throwFirst && made == 1) h->throwOnData = true;
      return h;
    };
  }
  Log get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Takes what is in the channel now and does not wait for more, so it belongs after the events have
// been sent.
std::vector<int> Drain(ConnectionEventChan& ch) {
  std::vector<int> out;
  while (auto v = ch.try_recv()) out.push_back(*v);
  return out;
}

// Member order matters: `sn` is declared after `rec` and `reg` and so is destroyed before them,
// while its handlers and registry pointer still refer to live objects.
struct Harness {
  Recorder rec;
  // Owned by the sniffer, which destroys it when it ends. Tests set its fields before Run and use
  // it afterwards only while the source is known to block.
  FakeSource* src = nullptr;
  SnifferRegistry reg;  // used unless the options name another
  std::unique_ptr<TcpConnectionSniffer> sn;
  std::shared_ptr<ConnectionEventChan> events = std::make_shared<ConnectionEventChan>(1000);
  std::shared_ptr<DurationChan> syn = std::make_shared<DurationChan>(100);

  Harness(std::vector<Frame> frames, const std::string& binding = "127.0.0.1:5432", SnifferOptions opts = {},
          bool block = false, const std::string& device = kTestDevice) {
    auto s = std::make_unique<FakeSource>(std::move(frames), block);
    src = s.get();
    // A registry of its own keeps one harness's counters, and the ending of its sniffer, apart
    // from other harnesses.
    if (!opts.registry) opts.registry = &reg;
    auto r = TcpConnectionSniffer::setup(std::move(s), binding, device, opts, syn, rec.factory());
    EXPECT_TRUE(r.has_value()) << r.error().msg;
    sn = std::move(*r);
    sn->ConnectionEvent = events;
  }
};

// Of the five segments only the third and the fifth open a connection, hence two events. The final
// closes send none.
TEST(Sniffer, CreationRules) {
  Harness h({
      Seg(S, A, kAck, 500, 100, "early;", 1),  // server data for an unknown client: nothing
      Seg(A, S, kAck, 100, 500, "", 2),        // acknowledgement: nothing
      Seg(A, S, kAck, 100, 500, "q;", 3),      // client data: created
      Seg(S, A, kAck, 500, 102, "r;", 4),
      Seg(S, B, kSynAck, 900, 7001, "", 5),  // SYN-ACK whose SYN was missed: created
  });
  std::atomic<bool> closed{false};
  h.src->closedOut = &closed;
  h.sn->Run(10);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1}));
  auto got = h.rec.get();
  std::sort(got.begin() + 4, got.end());  // shutdown closes in table order
  EXPECT_EQ(got, (Log{"1:Reset", "1:Req@3 q;", "1:Resp@4 r;", "2:Clear", "1:Clear", "2:Clear"}));
  // Neither the early server data nor the bare acknowledgement is counted, which leaves one
  // request and one response.
  EXPECT_EQ(h.reg.sniffedRequest.load(), 1u);
  EXPECT_EQ(h.reg.sniffedResponse.load(), 1u);
  EXPECT_TRUE(closed);
}

// FIN and RST together give a single close event, and the server data after them finds no
// connection and opens none.
TEST(Sniffer, FinThenRst) {
  Harness h({Seg(A, S, kAck, 100, 500, "q;", 1), Seg(S, A, kFin, 500, 102, "", 2),
             Seg(A, S, kRst, 102, 0, "", 3), Seg(S, A, kAck, 501, 103, "late;", 4)});
  h.sn->Run(10);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 2}));
  EXPECT_EQ(h.rec.get(), (Log{"1:Reset", "1:Req@1 q;", "1:Clear"}));
}

// The last two lines of `want` are the closes at shutdown, whose order is not fixed; the lines
// before them must match in order.
struct LruCase {
  const char* name;
  std::vector<Frame> frames;
  Log want;
};

// Run(2) gives the table room for two connections, so C's data pushes one out. In the first case
// A's acknowledgement comes while it still waits for an answer, which makes B the oldest: 2:Clear.
// In the second A was answered at 2 ms, its acknowledgement at 4 ms changes nothing, and A goes:
// 1:Clear.
TEST(Sniffer, LruEvictionWithTwoConnections) {
  std::vector<LruCase> cases = {
      {"WaitingClientStaysFresh",
       {Seg(A, S, kAck, 100, 500, "q;", 1), Seg(B, S, kAck, 100, 500, "q;", 2),
        Seg(A, S, kAck, 102, 500, "", 3),  // A waits for its answer: refreshed
        Seg(C, S, kAck, 100, 500, "q;", 4)},
       {"1:Reset", "1:Req@1 q;", "2:Reset", "2:Req@2 q;", "2:Clear", "3:Reset", "3:Req@4 q;", "1:Clear",
        "3:Clear"}},
      {"AnsweredClientIsNotRefreshedByAcks",
       {Seg(A, S, kAck, 100, 500, "q;", 1), Seg(S, A, kAck, 500, 102, "r;", 2),
        Seg(B, S, kAck, 100, 500, "q;", 3),
        Seg(A, S, kAck, 102, 502, "", 4),  // A got its answer: an ack does not count
        Seg(C, S, kAck, 100, 500, "q;", 5)},
       {"1:Reset", "1:Req@1 q;", "1:Resp@2 r;", "2:Reset", "2:Req@3 q;", "1:Clear", "3:Reset", "3:Req@5 q;",
        "2:Clear", "3:Clear"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.frames);
    h.sn->Run(2);
    EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1, 3, 1}));  // eviction reported before the opening
    auto got = h.rec.get();
    // The final closes come in table order; compare them as a set.
    ASSERT_EQ(got.size(), c.want.size());
    // The size check before this keeps `end() - 2` inside both logs.
    EXPECT_EQ(Log(got.begin(), got.end() - 2), Log(c.want.begin(), c.want.end() - 2));
    std::sort(got.end() - 2, got.end());
    std::sort(c.want.end() - 2, c.want.end());
    EXPECT_EQ(Log(got.end() - 2, got.end()), Log(c.want.end() - 2, c.want.end()));
  }
}

// The server is not part of the key: A's data for S2 goes to the connection A already has with S,
// so three client segments give two openings and two handlers.
TEST(Sniffer, KeysOfIpv4Clients) {
  Harness h({Seg(A, S, kAck, 100, 500, "q;", 1), Seg(B, S, kAck, 100, 500, "q;", 2),
             Seg(A, S2, kAck, 900, 100, "x;", 3)},  // same client endpoint, other server: same key
            "127.0.0.1:5432,127.0.0.1:5433");
  h.sn->Run(10);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1}));
  EXPECT_EQ(h.rec.made, 2);
}

// X has 0x20 in byte 0 and 0 in byte 10, Xswap has them the other way round, and all other bytes
// agree, so both fold to one key. Y differs from X in the last byte alone and gets its own key.
// The third segment starts at 102, where X's two bytes from 100 end, and so continues X's stream.
TEST(Sniffer, KeysOfIpv6Clients) {
  const Endpoint S6{"::1", 5432};
  const Endpoint X{"2001:db8::1", 40000}, Y{"2001:db8::2", 40000}, Xswap{"1:db8::2000:0:1", 40000};
  SnifferOptions o;
  o.supportIPv6 = true;
  Harness h({Seg(X, S6, kAck, 100, 500, "q;", 1), Seg(Y, S6, kAck, 100, 500, "q;", 2),
             Seg(Xswap, S6, kAck, 102, 500, "q;", 3)},  // bytes 0 and 10 exchanged: folds to X's key
            "[::1]:5432", o);
  EXPECT_EQ(h.src->filter,
            "(ip6 or ip) and tcp and ((dst host ::1 and dst port 5432) or (src host ::1 and src port 5432))");
  h.sn->Run(10);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1}));
}

// tcp[1] is the low byte of the source port and tcp[3] that of the destination port. Testing the
// first towards the server and the second away from it looks at the client's port both times, so a
// client is kept or dropped with both its directions. For n = 2 the mask is 3, which keeps one
// port in four. From 8 on the whole byte must be 0, so 200 gives the same text as 8. IPv6 bindings
// get no port test.
TEST(Sniffer, FilterText) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return TCPAddr{IP::V4(a, b, c, d), port};
  };
  TCPAddr v6{IP::From16(std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}.data()),
             5432};
  struct Case {
    std::vector<TCPAddr> b;
    // How many low bits of the client's port must be zero; 0 turns the test off.
    uint8_t n;
    const char* want;
  } cases[] = {
      {{v4(10, 0, 0, 5, 5432)},
       0,
       "ip and tcp and ((dst host 10.0.0.5 and dst port 5432) or (src host 10.0.0.5 and src port 5432))"},
      {{v4(10, 0, 0, 5, 5432)},
       2,
       "ip and tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]&3=0) or (src host 10.0.0.5 and src "
       "port "
       "5432 and tcp[3]&3=0))"},
      {{v4(10, 0, 0, 5, 5432)},
       8,
       "ip and tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]=0) or (src host 10.0.0.5 and src "
       "port 5432 "
       "and tcp[3]=0))"},
      {{v4(10, 0, 0, 5, 5432)},
       200,
       "ip and tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]=0) or (src host 10.0.0.5 and src "
       "port 5432 "
       "and tcp[3]=0))"},
      {{v4(10, 0, 0, 5, 5432), v6},
       2,
       "(ip6 or ip) and tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]&3=0) or (src host 10.0.0.5 "
       "and "
       "src port 5432 and tcp[3]&3=0) or (dst host fe80::1 and dst port 5432) or (src host fe80::1 and src "
       "port "
       "5432))"},
  };
  for (auto& c : cases) EXPECT_EQ(buildCaptureFilter(c.b, c.n), c.want);
}

// Over a capture file the handle checks the filter's endpoints instead of interpreting its BPF
// program: of every frame the decoder takes, both keep the same ones. Frames of every link
// type, either family, to and from each binding or neither, client ports of every subsampling
// class, fragments and Ethernet's EtherType 0, judged by libpcap's own compiled program. One
// difference is meant: IPv6 over BSD loopback, which the program never keeps (below).
TEST(Sniffer, FilterEndpointsKeepWhatTheProgramKeeps) {
  using Bytes = std::vector<uint8_t>;
  const TCPAddr v4{IP::V4(10, 0, 0, 5), 5432};
  const TCPAddr v4other{IP::V4(10, 0, 0, 6), 5432};
  // One array serves three addresses in turn: ending in 1 for the bound server, in 2 for a server
  // that is not bound, and in 9 for the client.
  std::array<uint8_t, 16> a6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const TCPAddr v6{IP::From16(a6.data()), 5433};
  a6[15] = 2;
  const TCPAddr v6other{IP::From16(a6.data()), 5433};
  a6[15] = 9;
  const IP client4 = IP::V4(10, 1, 2, 3), client6 = IP::From16(a6.data());

  auto put16 = [](Bytes& f, uint16_t v) { f.push_back(uint8_t(v >> 8)), f.push_back(uint8_t(v)); };
  auto addr = [](Bytes& f, const IP& ip) { f.insert(f.end(), ip.b.begin(), ip.b.begin() + ip.len); };
  // An IP datagram of one TCP segment with a one-byte payload.
  auto datagram = [&](const IP& src, const IP& dst, uint16_t sport, uint16_t dport, uint16_t frag) {
    Bytes f;
    if (src.Is4()) {
      f = {0x45, 0};
      // IPv4 counts its own header in the length: 20 bytes, then 20 of TCP and 1 of payload.
      put16(f, 20 + 21);
      put16(f, 1);
      put16(f, frag);
      f.insert(f.end(), {64, 6, 0, 0});
    } else {
      f = {0x60, 0, 0, 0};
      // The IPv6 length leaves out the fixed header, so it is 21. This branch does not use `frag`.
      put16(f, 21);
      f.insert(f.end(), {6, 64});
    }
    addr(f, src), addr(f, dst);
    put16(f, sport), put16(f, dport);
    // After the 4 bytes of ports come 16 more of header: sequence 1, acknowledgement 1, 0x50 for a
    // header of 5 words (20 bytes), the flags PSH and ACK, the window, and a zero checksum and
    // urgent pointer. Then the one payload byte.
    f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0, 'x'});
    return f;
  };
  // The link-layer header for the family; `zeroType`: Ethernet's EtherType 0 (IPv4 at 16).
  auto link = [](int linkType, bool v4family, bool zeroType) {
    // BSD loopback starts with a 4-byte address family, here in little-endian order: 2 is IPv4,
    // and 30 is a BSD value for IPv6.
    if (linkType == 0) return Bytes{uint8_t(v4family ? 2 : 30), 0, 0, 0};
    // Ethernet has 12 bytes of addresses before the type, Linux cooked capture (113) has 14 bytes
    // before the protocol, so the datagram starts at 14 or 16.
    Bytes f(linkType == 1 ? 12 : 14, 0);
    if (zeroType) {
      f.insert(f.end(), {0, 0, 0xaa, 0xbb});
    } else {
      f.push_back(v4family ? 0x08 : 0x86);
      f.push_back(v4family ? 0x00 : 0xdd);
    }
    return f;
  };

  // If the decoder refused every frame, no comparison would run and the test would pass without
  // checking anything; these counts rule that out.
  int kept = 0, dropped = 0;
  const std::vector<std::vector<TCPAddr>> bindingSets = {{v4}, {v4, v6}, {v6}};
  // No subsampling, the low three bits, and the whole low byte.
  for (uint8_t n : std::initializer_list<uint8_t>{0, 3, 8}) {
    for (const auto& bindings : bindingSets) {
      const std::string filter = buildCaptureFilter(bindings, n);
      const capture::EndpointFilter endpoints = captureEndpoints(bindings, n);
      for (int linkType : {0, 1, 113}) {
        // A handle without a capture behind it: pcap_compile needs just the link type and the
        // snapshot length.
        pcap_t* dead = pcap_open_dead(linkType, 65535);
        bpf_program prog{};
        ASSERT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
        for (const TCPAddr& server : {v4, v4other, v6, v6other}) {
          const IP& client = server.ip.Is4() ? client4 : client6;
          // v4 is bound on 5432 and v6 on 5433, so each bound address is also tried with a port
          // that does not belong to it.
          for (uint16_t serverPort : std::initializer_list<uint16_t>{5432, 5433}) {
            // The low bytes are 0x40, 0x48, 0x47 and 0x00. With n = 3 all but 40007 pass, since
            // 0x47 & 7 is 7; with n = 8 only 40192 passes.
            for (uint16_t clientPort : std::initializer_list<uint16_t>{40000, 40008, 40007, 40192}) {
              // In IPv4 these are an unfragmented datagram (don't fragment), a first fragment
              // (more fragments, offset 0) and a later one, whose offset of 3 units is 24 bytes
              // and which therefore holds no TCP header where one would be looked for.
              for (uint16_t frag : std::initializer_list<uint16_t>{0x4000, 0x2000, 0x0003}) {
                for (bool toServer : {true, false}) {
                  for (bool zeroType : {false, true}) {
                    // EtherType 0 is a case of IPv4 over Ethernet; the other combinations are left
                    // out.
                    if (zeroType && (linkType != 1 || !server.ip.Is4())) continue;
                    Bytes f = link(linkType, server.ip.Is4(), zeroType);
                    const Bytes d = toServer ? datagram(client, server.ip, clientPort, serverPort, frag)
                                             : datagram(server.ip, client, serverPort, clientPort, frag);
                    f.insert(f.end(), d.begin(), d.end());
                    pcap_pkthdr h{};
                    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
                    capture::TcpPacket p;
                    // The endpoint check works on a decoded packet, so frames the decoder refuses
                    // are not compared.
                    if (!capture::NewPacketAllocless(h, f, linkType, p)) continue;
                    // libpcap compiles "ip6" over BSD loopback as this system's address family
                    // (Linux's 10), which a BSD capture never holds: the program is asked about
                    // the frame with that family, what the endpoints are meant to keep.
                    Bytes judged = f;
                    if (linkType == 0 && !server.ip.Is4()) judged[0] = AF_INET6;
                    const bool program = pcap_offline_filter(&prog, &h, judged.data()) != 0;
                    EXPECT_EQ(endpoints.Keeps(f, linkType, p), program)
                        << filter << " link " << linkType << " server " << server.ip.String() << ":"
                        << serverPort << " client port " << clientPort << " frag " << frag << " to server "
                        << toServer << " EtherType 0 " << zeroType;
                    ++(program ? kept : dropped);
                  }
                }
              }
            }
          }
        }
        pcap_freecode(&prog);
        pcap_close(dead);
      }
    }
  }
  // Both outcomes were seen, many times.
  EXPECT_GT(kept, 100);
  EXPECT_GT(dropped, 100);
}

// Measured from A's SYN at 10 ms to the first server data at 15 ms, which gives 5 ms; the SYN-ACK
// at 12 ms does not end the measurement and "more;" does not start another. B sends data before
// its server does, so the channel holds one value.
TEST(Sniffer, SynToFirstResponseTiming) {
  Harness h({
      Seg(A, S, kSyn, 7000, 0, "", 10),
      Seg(S, A, kSynAck, 900, 7001, "", 12),
      Seg(S, A, kAck, 901, 7001, "hello;", 15),  // the server speaks first: measured
      Seg(S, A, kAck, 907, 7001, "more;", 16),
      Seg(B, S, kSyn, 3000, 0, "", 20),
      Seg(S, B, kSynAck, 100, 3001, "", 21),
      Seg(B, S, kAck, 3001, 101, "q;", 22),  // the client speaks first: no measurement
      Seg(S, B, kAck, 101, 3003, "r;", 23),
  });
  h.sn->Run(10);
  auto d = h.syn->try_recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::chrono::milliseconds(5));
  EXPECT_FALSE(h.syn->try_recv().has_value());
}

// The source blocks after its last frame, which keeps Run going in its own thread while the test
// looks at a live sniffer.
TEST(Sniffer, RunRegistersAndNukeEndsIt) {
  Harness h({Seg(A, S, kAck, 100, 500, "q;", 1)}, "127.0.0.1:5432", {}, /*block=*/true);
  std::thread t([&] { h.sn->Run(10); });
  // The source reports this after the callback for its last frame has returned, so that frame is
  // fully processed when the checks below run.
  h.src->WaitDelivered();
  EXPECT_EQ(h.reg.Devices(), (std::vector<std::string>{kTestDevice}));
  auto st = h.sn->GetPacketStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Captured, 1u);
  EXPECT_EQ(h.sn->ConnectionCount(), 1u);
  // Wakes the blocked source and so lets Run return; without it the join would wait forever.
  h.reg.BreakAll();
  t.join();
  EXPECT_TRUE(h.reg.Devices().empty());
  // Once Run has ended there is no capture left to ask, and the call fails with EOF.
  EXPECT_EQ(h.sn->GetPacketStats().error().msg, "EOF");
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1}));  // shutdown closes without events
  EXPECT_EQ(h.rec.get().back(), "1:Clear");
}

// Sniffers that run together end together; a sniffer of another registry runs on, and its
// traffic is not counted in the first.
TEST(Sniffer, EndingOneEndsTheOthersOfItsRegistry) {
  // Declared before the harnesses, so that both registries outlive the sniffers that point to
  // them.
  SnifferRegistry together, apart;
  SnifferOptions inTogether, inApart;
  inTogether.registry = &together;
  inApart.registry = &apart;
  Harness waiting({Seg(A, S, kAck, 100, 500, "q;", 1)}, "127.0.0.1:5432", inTogether, /*block=*/true);
  Harness other({Seg(S, A, kAck, 500, 102, "r;", 1)}, "127.0.0.1:5432", inApart, /*block=*/true);
  std::thread t1([&] { waiting.sn->Run(10); });
  std::thread t2([&] { other.sn->Run(10); });
  waiting.src->WaitDelivered();
  other.src->WaitDelivered();
  EXPECT_EQ(together.sniffedRequest.load(), 1u);
  EXPECT_EQ(together.sniffedResponse.load(), 0u);

  // It has no frames and does not block, so its Run returns by itself, and that must also release
  // the sniffer blocked in `t1`.
  Harness ending({}, "127.0.0.1:5432", inTogether, false, "lo");
  ending.sn->Run(10);  // its capture ends at once
  t1.join();
  EXPECT_TRUE(together.Devices().empty());
  EXPECT_EQ(apart.Devices(), (std::vector<std::string>{kTestDevice}));
  EXPECT_TRUE(other.sn->GetPacketStats().has_value());
  // The second registry was left running, so its sniffer has to be ended here before `t2` can be
  // joined.
  apart.BreakAll();
  t2.join();
}

// Processed on the capture thread or by a processing task (whose failure reaches the table from
// another thread): the failed connection leaves the table, and its client's next data opens a
// new one.
TEST(Sniffer, FailingHandlerEndsOnlyItsConnection) {
  for (CapSyncMode mode : {CapSyncModeSync, CapSyncModeAsync}) {
    SCOPED_TRACE(int(mode));
    log::ScopedCapture cap(log::WARN);
    // Declared before the harness so that it outlives the connections using it. Its clock stands
    // still, so no timed delivery comes due during the test.
    ProcessorPool pool(
        2, [] { return util::Time{}; }, true);
    SnifferOptions o;
    o.syncMode = mode;
    o.pool = &pool;
    Harness h({Seg(A, S, kAck, 100, 500, "q;", 1), Seg(B, S, kAck, 100, 500, "q;", 2),
               Seg(A, S, kAck, 102, 500, "q2;", 3)},
              "127.0.0.1:5432", o, false);
    // In time, although the sniffer already exists: the factory reads the flag when it makes a
    // handler, which happens during Run.
    h.rec.throwFirst = true;
    // A processing task fails in its own time: A's next data waits for it to have ended.
    h.src->beforeFrame = [&](size_t i) {
      // Frame 2 is A's second segment. Both connections run as tasks by then, so a count of 1
      // means that A's has failed and ended while B's goes on. If the segment came sooner it could
      // still reach the failing connection, and no third one would open.
      if (i != 2 || mode != CapSyncModeAsync) return;
      while (h.sn->ActiveAsyncConns() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    h.sn->Run(10);
    EXPECT_TRUE(cap.Contains("Recovered from panic: HVtestDEV handler failed on purpose"));
    // The openings are A, B and A again; the failure sends no event of its own.
    EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1, 1}));  // A's next data opens a new connection
    auto got = h.rec.get();
    EXPECT_NE(std::find(got.begin(), got.end(), "3:Req@3 q2;"), got.end());
  }
}

// The same capture processed inline, off the capture thread, and moved off on the first
// incomplete message gives the same handler calls.
TEST(Sniffer, ModesGiveTheSameCalls) {
  std::vector<Frame> frames = {
      Seg(A, S, kAck, 100, 500, "sel", 1), Seg(B, S, kAck, 100, 500, "q;", 2),
      Seg(A, S, kAck, 103, 500, "ect", 3), Seg(A, S, kAck, 106, 500, " 1;", 4),
      Seg(S, A, kAck, 500, 109, "ok;", 5), Seg(S, B, kAck, 500, 102, "r;", 6),
      Seg(A, S, kAck, 109, 503, "q2;", 7), Seg(S, A, kFin, 503, 112, "", 8),
  };
  // Returns one log per connection instead of the merged log, because the order in which workers
  // serve A and B may change from run to run while the order within a connection may not.
  auto run = [&](CapSyncMode mode, bool report) {
    util::Time fixed{};
    ProcessorPool pool(
        2, [&] { return fixed; }, true);
    SnifferOptions o;
    o.syncMode = mode;
    o.reportIncompletePayload = report;
    o.pool = &pool;
    Harness h(frames, "127.0.0.1:5432", o);
    h.sn->Run(10);
    // Run does not return before the processing tasks have finished, so the logs are complete
    // here.
    EXPECT_EQ(h.sn->ActiveAsyncConns(), 0);
    std::lock_guard lk(h.rec.mu);
    return std::vector<Log>(h.rec.perConn.begin(), h.rec.perConn.end());
  };
  for (bool report : {false, true}) {
    auto sync = run(CapSyncModeSync, report);
    // A sends first and so has index 0. Spelling out its calls keeps the test from passing when
    // all modes agree on a wrong result.
    EXPECT_EQ(sync[0],
              (Log{"Reset", "Req@1 sel", "Req@4 select 1;", "Resp@5 ok;", "Reset", "Req@7 q2;", "Clear"}));
    EXPECT_EQ(run(CapSyncModeAsync, report), sync);
    EXPECT_EQ(run(CapSyncModeAuto, report), sync);
  }
}

// --- over a capture file written here ----------------------------------------------------

std::string Frame4(const Frame& f) {
  std::string b(14, '\0');
  // EtherType 0x0800, IPv4; the addresses before it stay zero.
  b[12] = 0x08;
  std::string ip(20, '\0'), tcp(20, '\0');
  // 20 bytes of IP header, 20 of TCP header and the payload: "sel" gives 43.
  uint16_t total = uint16_t(40 + f.payload.size());
  ip[0] = 0x45;
  ip[2] = char(total >> 8), ip[3] = char(total);
  ip[8] = 64, ip[9] = 6;
  // The address words hold bytes in network order, as inet_pton wrote them, so they are copied as
  // they are. Ports and sequence numbers are host integers and go through be16 and be32.
  std::memcpy(&ip[12], &f.pkt.SrcAddr0, 4);
  std::memcpy(&ip[16], &f.pkt.DstAddr0, 4);
  auto be16 = [](std::string& s, int at, uint16_t v) { s[at] = char(v >> 8), s[at + 1] = char(v); };
  auto be32 = [](std::string& s, int at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = char(v >> (24 - 8 * i));
  };
  be16(tcp, 0, f.pkt.Source);
  be16(tcp, 2, f.pkt.Dest);
  be32(tcp, 4, f.pkt.Seq);
  be32(tcp, 8, f.pkt.AckSeq);
  // A header length of 5 words, 20 bytes, so the payload follows without options.
  tcp[12] = 0x50;
  tcp[13] = char(f.pkt.Flags & 0xFF);
  return b + ip + tcp + f.payload;
}

// Writes the frames as an Ethernet capture file and returns its path; the caller removes the file.
// The process id in the name keeps test processes that run side by side from sharing a file.
std::string WritePcap(const std::vector<Frame>& frames) {
  auto path =
      (std::filesystem::temp_directory_path() / fmt::format("tcp_sniffer_test_{}.pcap", ::getpid())).string();
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  for (auto& f : frames) {
    std::string bytes = Frame4(f);
    pcap_pkthdr h{};
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(f.pkt.Timestamp.time_since_epoch()).count();
    // pcap stores seconds and microseconds apart: a frame at 3 ms becomes 0 s and 3000 us, and is
    // read back as "@3".
    h.ts.tv_sec = us / 1000000;
    h.ts.tv_usec = us % 1000000;
    h.caplen = h.len = uint32_t(bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, reinterpret_cast<const u_char*>(bytes.data()));
  }
  // Closing flushes the file, which must happen before the sniffer opens it.
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

// The segment to port 6000 matches no binding and must leave no trace: no handler line and no
// event. The client's FIN gives the close event, 2.
TEST(Sniffer, CaptureFile) {
  const Endpoint other{"127.0.0.1", 6000};
  auto path = WritePcap({Seg(A, S, kAck, 100, 500, "sel", 1), Seg(A, other, kAck, 1, 1, "zz;", 2),
                         Seg(A, S, kAck, 103, 500, "ect;", 3), Seg(S, A, kAck, 500, 107, "ok;", 4),
                         Seg(A, S, kFin, 107, 503, "", 5)});
  Recorder rec;
  auto events = std::make_shared<ConnectionEventChan>(10);
  auto r = NewTcpDumpSniffer(path, "127.0.0.1:5432", {}, nullptr, rec.factory());
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  (*r)->ConnectionEvent = events;
  (*r)->Run(100);
  std::filesystem::remove(path);
  EXPECT_EQ(rec.get(), (Log{"1:Reset", "1:Req@1 sel", "1:Req@3 select;", "1:Resp@4 ok;", "1:Clear"}));
  EXPECT_EQ(Drain(*events), (std::vector<int>{1, 2}));

  auto missing = NewTcpDumpSniffer("/nonexistent/x.pcap", "127.0.0.1:5432", {}, nullptr, rec.factory());
  ASSERT_FALSE(missing.has_value());
  // Only the fixed start and the closing line break are compared, not the reason given in between.
  EXPECT_TRUE(missing.error().msg.starts_with("OpenOffline(/nonexistent/x.pcap) failed: "));
  EXPECT_TRUE(missing.error().msg.ends_with("\n"));
}

// Both setups fail before a connection could exist, so the null timing channel and factory are not
// used.
TEST(Sniffer, SetupFailures) {
  auto nob = TcpConnectionSniffer::setup(std::make_unique<FakeSource>(std::vector<Frame>{}), "[::1]:5432",
                                         kTestDevice, {}, nullptr, nullptr);
  ASSERT_FALSE(nob.has_value());
  EXPECT_EQ(nob.error().msg, "Error: No bindings match device HVtestDEV");

  // Refuses every filter, to show that the error quotes the whole filter text followed by the
  // source's own reason.
  struct BadFilter : FakeSource {
    using FakeSource::FakeSource;
    util::Result<void> Setfilter(const std::string&) override { return util::Fail("syntax error"); }
  };
  auto src = std::make_unique<BadFilter>(std::vector<Frame>{});
  auto* raw = src.get();
  auto bad = TcpConnectionSniffer::setup(std::move(src), "127.0.0.1:5432", kTestDevice, {}, nullptr, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg,
            "Error: setting filter [ip and tcp and ((dst host 127.0.0.1 and dst port 5432) or (src host "
            "127.0.0.1 and "
            "src port 5432))] failed: syntax error");
  (void)raw;
}

}  // namespace
}  // namespace zurid::tcp

namespace zurid::tcp {
namespace {

// Over the reference captures: every client connection is opened once and closed by its FIN
// or RST, and the handler sees every request and response byte.
TEST(Sniffer, ReferenceCaptures) {
  struct Case {
    const char* file;
    const char* binding;
    bool ipv6;
    size_t connections;
  } cases[] = {
      {"simple.pcap", "127.0.0.1:55432", false, 11},
      {"auth.pcap", "127.0.0.1:55432", false, 11},
      {"mixed_ipv6.pcap", "127.0.0.1:55432,[::1]:55432", true, 8},
  };
  for (auto& c : cases) {
    std::string path = std::string(ZURID_FIXTURES_DIR) + "/" + c.file;
    // GTEST_SKIP returns from the test, so the files after a missing one are not tried either.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "reference captures absent";
    SCOPED_TRACE(c.file);
    struct Counting : TcpConnectionHandler {
      explicit Counting(uint64_t* b) : bytes(b) {}
      void OnClear() override {}
      void OnReset() override {}
      bool OnRequest(util::Time, TcpReader* r) override { return eat(r); }
      bool OnResponse(util::Time, TcpReader* r) override { return eat(r); }
      // The reader is null where bytes are missing from the capture. The remaining bytes are added
      // up before Clear drops them, and returning true reports the message as complete, so nothing
      // is counted twice.
      bool eat(TcpReader* r) {
        if (r) *bytes += r->RemainingBytes(), r->Clear();
        return true;
      }
      uint64_t* bytes;
    };
    uint64_t bytes = 0;
    SnifferOptions o;
    o.supportIPv6 = c.ipv6;
    auto events = std::make_shared<ConnectionEventChan>(1000);
    auto s =
        NewTcpDumpSniffer(path, c.binding, o, nullptr, [&] { return std::make_unique<Counting>(&bytes); });
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    (*s)->ConnectionEvent = events;
    (*s)->Run(8000);
    auto ev = Drain(*events);
    // Each connection must show up once as 1 and once as 2; one left open until shutdown would
    // lack its 2.
    EXPECT_EQ(size_t(std::count(ev.begin(), ev.end(), 1)), c.connections);
    EXPECT_EQ(size_t(std::count(ev.begin(), ev.end(), 2)), c.connections);
    EXPECT_GT(bytes, 0u);
  }
}

}  // namespace
}  // namespace zurid::tcp

namespace zurid::tcp {
namespace {

// Over the byte budget, the largest buffer goes first, and only as many as bring the process
// well under it; what is shed is counted, logged once, and leaves the count of held bytes.
TEST(Sniffer, ByteBudgetShedsTheLargestBuffersFirst) {
  log::ScopedCapture cap(log::WARN);
  const std::string k(1000, 'x');
  // The counters belong to the whole process and other tests add to them, so the checks use
  // differences.
  const ReassemblyStats before = ReadReassemblyStats();
  {
    SnifferOptions opts;
    opts.reassembly.bufferBudget = 4000;
    // No payload ends with ';', so all of it stays buffered. A holds 3000 bytes, B 1000 and C 500:
    // 4500 in all, over the budget of 4000. Dropping A's buffer leaves 1500, so B and C keep
    // theirs, and A's last 1000 bytes bring the total to 2500, which calls for no second round.
    Harness h({Seg(A, S, kAck, 100, 500, k, 1), Seg(A, S, kAck, 1100, 500, k, 2),
               Seg(A, S, kAck, 2100, 500, k, 3), Seg(B, S, kAck, 100, 500, k, 4),
               Seg(C, S, kAck, 100, 500, k.substr(0, 500), 5), Seg(A, S, kAck, 3100, 500, k, 6)},
              "127.0.0.1:5432", opts);
    h.sn->Run(10);
    const Log got = h.rec.get();
    // The handler learns of the dropped bytes through a null reader, logged as "Req(nil)"; only
    // A's may get one.
    EXPECT_NE(std::find(got.begin(), got.end(), "1:Req(nil)"), got.end());
    for (const char* kept : {"2:Req(nil)", "3:Req(nil)"})
      EXPECT_EQ(std::find(got.begin(), got.end(), kept), got.end());
    const ReassemblyStats after = ReadReassemblyStats();
    EXPECT_EQ(after.budgetSheds - before.budgetSheds, 1u);
    EXPECT_EQ(after.shedBytes - before.shedBytes, 3000u);
    EXPECT_EQ(cap.Count("buffer budget"), 1u);
  }
  // Read after the harness is gone: whatever its connections still held must have been given back.
  EXPECT_EQ(ReadReassemblyStats().bufferedBytes, before.bufferedBytes);
}

}  // namespace
}  // namespace zurid::tcp
