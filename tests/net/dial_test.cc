/*
 * Checks how connections are dialled through a SOCKS5 proxy, how a destination is sent to the
 * proxy or past it, and how the proxy is chosen from environment variables and URLs. The protocol
 * tests run a real Socks5Dialer against ScriptedPeer, a small server on the loopback address with
 * a thread of its own, and compare either the error text or the exact bytes the client sent. The
 * routing tests need no network, because their dialers only fail with their own name. The
 * environment tests change variables of the whole process and clear them again through EnvGuard.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace zurid::net {
namespace {

using Bytes = std::vector<uint8_t>;

// A SOCKS5 peer that follows a script: read a number of bytes (recorded), write bytes, and
// finally close. It misbehaves exactly as far as the script says.
class ScriptedPeer {
 public:
  // The peer first collects `read` bytes and then sends `write`; an empty `write` sends nothing.
  // The count has to match what the client sends at that point: if it is too high, both sides wait
  // for each other, and if it is too low, closing with unread data can reset the connection, so
  // the client would see a reset where the test expects EOF.
  struct Step {
    size_t read = 0;
    Bytes write;
  };
  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back for addr_.
    // Tests can therefore run side by side without agreeing on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, when the socket already listens: a client may dial before the thread reaches
    // accept and simply waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept because no client ever came; without it
  // the join would hang. The descriptor is closed only after the join, so its number cannot be
  // reused while the thread still works with it.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  // What the client sent, after the peer is done.
  Bytes Received() {
    // The join is what makes received_ readable without a lock. It blocks until the script has
    // run, so call this only after the client has dialled.
    thread_.join();
    // Leaves a joinable thread behind, because the destructor joins again and joining a thread
    // twice throws.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    // Serves a single connection; a second one would be left in the backlog without an answer.
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    for (const auto& s : script_) {
      // TCP may deliver the bytes in pieces, hence the loop. The request is capped at what this
      // step still needs, so bytes meant for the next step stay in the socket.
      for (size_t got = 0; got < s.read;) {
        uint8_t b[256];
        ssize_t n = ::recv(c, b, std::min(sizeof b, s.read - got), 0);
        // A client that has gone ends only this step's read. The remaining steps still run, and
        // their reads return at once.
        if (n <= 0) break;
        received_.insert(received_.end(), b, b + n);
        got += static_cast<size_t>(n);
      }
      // MSG_NOSIGNAL, because the client may have hung up already and SIGPIPE would kill the whole
      // test program.
      if (!s.write.empty()) ::send(c, s.write.data(), s.write.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::vector<Step> script_;
  int fd_ = -1;
  std::string addr_;
  Bytes received_;
  std::thread thread_;
};

// Returns the error text, or an empty string if the dial succeeded. The default destination is an
// IPv4 address, which makes the connect request 10 bytes long: 4 of header, 4 of address, 2 of
// port.
std::string dialError(const ScriptedPeer& peer, std::optional<Auth> auth,
                      const std::string& dest = "10.1.2.3:80") {
  Socks5Dialer d(auth, peer.Addr(), std::make_shared<DirectDialer>());
  auto r = d.Dial("tcp", dest);
  return r ? "" : r.error().msg;
}

TEST(Socks5, EveryFailureHasItsText) {
  const Bytes ok = {5, 0};
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> script;
    std::string want;  // after "proxy: " and with @ for the proxy address
  };
  // The client's greeting takes 3 bytes and its connect request 10. If the peer chooses method 2
  // although no Auth was given, the client still logs in with an empty name and password, the 3
  // bytes 1, 0, 0. "EOF" means that nothing of the awaited part arrived, "unexpected EOF" that it
  // broke off inside. The replies for codes 1 to 9 are just 4 bytes long, so the code must be
  // judged before an address is read.
  const std::vector<Case> cases = {
      {"closed at once", {{3, {}}}, "failed to read greeting from SOCKS5 proxy at @: EOF"},
      {"short greeting", {{3, {5}}}, "failed to read greeting from SOCKS5 proxy at @: unexpected EOF"},
      {"wrong version", {{3, {4, 0}}}, "SOCKS5 proxy at @ has unexpected version 4"},
      {"no acceptable method", {{3, {5, 255}}}, "SOCKS5 proxy at @ requires authentication"},
      {"auth reply missing",
       {{3, {5, 2}}, {3, {}}},
       "failed to read authentication reply from SOCKS5 proxy at @: EOF"},
      {"auth rejected", {{3, {5, 2}}, {3, {1, 1}}}, "SOCKS5 proxy at @ rejected username/password"},
      {"connect reply missing",
       {{3, ok}, {10, {}}},
       "failed to read connect reply from SOCKS5 proxy at @: EOF"},
      {"connect reply short",
       {{3, ok}, {10, {5, 0}}},
       "failed to read connect reply from SOCKS5 proxy at @: unexpected EOF"},
      {"code 1", {{3, ok}, {10, {5, 1, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: general failure"},
      {"code 2", {{3, ok}, {10, {5, 2, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: connection forbidden"},
      {"code 3", {{3, ok}, {10, {5, 3, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: network unreachable"},
      {"code 4", {{3, ok}, {10, {5, 4, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: host unreachable"},
      {"code 5", {{3, ok}, {10, {5, 5, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: connection refused"},
      {"code 6", {{3, ok}, {10, {5, 6, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: TTL expired"},
      {"code 7", {{3, ok}, {10, {5, 7, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: command not supported"},
      {"code 8",
       {{3, ok}, {10, {5, 8, 0, 1}}},
       "SOCKS5 proxy at @ failed to connect: address type not supported"},
      {"code 9", {{3, ok}, {10, {5, 9, 0, 1}}}, "SOCKS5 proxy at @ failed to connect: unknown error"},
      {"unknown address type",
       {{3, ok}, {10, {5, 0, 0, 7}}},
       "got unknown address type 7 from SOCKS5 proxy at @"},
      {"domain length missing",
       {{3, ok}, {10, {5, 0, 0, 3}}},
       "failed to read domain length from SOCKS5 proxy at @: EOF"},
      {"address short",
       {{3, ok}, {10, {5, 0, 0, 1, 127, 0}}},
       "failed to read address from SOCKS5 proxy at @: unexpected EOF"},
      {"domain short",
       {{3, ok}, {10, {5, 0, 0, 3, 4, 'a'}}},
       "failed to read address from SOCKS5 proxy at @: unexpected EOF"},
      {"port missing",
       {{3, ok}, {10, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       "failed to read port from SOCKS5 proxy at @: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    std::string want = "proxy: " + c.want;
    // The address exists only once the peer is listening, so it is filled in here. Only the first
    // @ is replaced; each text has exactly one.
    want.replace(want.find('@'), 1, peer.Addr());
    EXPECT_EQ(dialError(peer, std::nullopt), want);
  }
}

TEST(Socks5, RequestErrorsBeforeAnyExchange) {
  {
    // The script is empty, so a dial that got as far as the greeting would meet a closed
    // connection and report a different text. Ports 0 and 65536 lie just outside the valid range
    // at either end.
    ScriptedPeer peer({});
    Socks5Dialer d(std::nullopt, peer.Addr(), std::make_shared<DirectDialer>());
    EXPECT_EQ(d.Dial("udp", "a:1").error().msg, "proxy: no support for SOCKS5 proxy connections of type udp");
    EXPECT_EQ(d.Dial("tcp", "a:http").error().msg, "proxy: failed to parse port number: http");
    EXPECT_EQ(d.Dial("tcp", "a:0").error().msg, "proxy: port number out of range: 0");
    EXPECT_EQ(d.Dial("tcp", "a:65536").error().msg, "proxy: port number out of range: 65536");
  }
  // The greeting succeeds, then the name is refused before the connect request goes out.
  ScriptedPeer peer({{3, {5, 0}}});
  // The protocol gives the length of a name in one byte, so 255 is the longest that fits and 256
  // is the first to be refused.
  const std::string longHost(256, 'h');
  EXPECT_EQ(dialError(peer, std::nullopt, longHost + ":80"),
            "proxy: destination hostname too long: " + longHost);
}

TEST(Socks5, GreetingOffersAuthenticationOnlyWithAUser) {
  {
    ScriptedPeer peer({{3, {5, 255}}});
    dialError(peer, std::nullopt);
    EXPECT_EQ(peer.Received(), (Bytes{5, 1, 0}));
  }
  {
    // With a user the greeting grows to 4 bytes, as two methods are offered, and the login takes
    // 7: version 1, length 2, "al", length 2, "pw". The reply 1, 0 accepts it, and code 1 then
    // ends the dial, since only the bytes sent matter here.
    ScriptedPeer peer({{4, {5, 2}}, {7, {1, 0}}, {10, {5, 1, 0, 1}}});
    dialError(peer, Auth{"al", "pw"});
    EXPECT_EQ(peer.Received(),
              (Bytes{5, 2, 0, 2, 1, 2, 'a', 'l', 2, 'p', 'w', 5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));
  }
  {
    // A user name of 256 bytes cannot be sent: only "no authentication" is offered.
    ScriptedPeer peer({{3, {5, 255}}});
    dialError(peer, Auth{std::string(256, 'u'), ""});
    EXPECT_EQ(peer.Received(), (Bytes{5, 1, 0}));
  }
}

TEST(Socks5, DestinationAddressForms) {
  struct Case {
    std::string dest;
    Bytes request;  // after | 5 | 1 | 0 |
  };
  // The ports are in network byte order: 443 = 1 * 256 + 187, and 5432 = 0x15 * 256 + 0x38. An
  // IPv4 address written in its IPv6-mapped form goes out as plain IPv4, type 1. A name is sent
  // unresolved as type 3 with its length, 10 for "db.example".
  const std::vector<Case> cases = {
      {"10.1.2.3:80", {1, 10, 1, 2, 3, 0, 80}},
      {"[::ffff:10.1.2.3]:443", {1, 10, 1, 2, 3, 1, 187}},
      {"[2001:db8::1]:80", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"db.example:5432", {3, 10, 'd', 'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x15, 0x38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // The proxy's reply is 9 bytes: 4 of header, the length 2, "ok" and a port. "hi" follows in
    // the same write, so a client that read ahead by even one byte would swallow tunnel data and
    // the recv below would come up short.
    Bytes reply = {5, 0, 0, 3, 2, 'o', 'k', 0, 1, 'h', 'i'};  // bound address as a name, then data
    ScriptedPeer peer({{3, {5, 0}}, {3 + c.request.size(), reply}});
    Socks5Dialer d(std::nullopt, peer.Addr(), std::make_shared<DirectDialer>());
    auto s = d.Dial("tcp", c.dest);
    ASSERT_TRUE(s) << s.error().msg;
    char got[2];
    ASSERT_EQ(::recv(s->get(), got, 2, MSG_WAITALL), 2);  // the tunnel carries what follows
    EXPECT_EQ(std::string(got, 2), "hi");
    // The greeting 5, 1, 0 and then the fixed start of the connect request, which happens to be
    // the same three bytes.
    Bytes want = {5, 1, 0, 5, 1, 0};
    want.insert(want.end(), c.request.begin(), c.request.end());
    EXPECT_EQ(peer.Received(), want);
  }
}

TEST(Socks5, ProxyUnreachable) {
  // Relies on nothing listening on port 1 of the loopback address. The text is that of the failed
  // TCP connection, without the "proxy: " prefix.
  Socks5Dialer d(std::nullopt, "127.0.0.1:1", std::make_shared<DirectDialer>());
  EXPECT_EQ(d.Dial("tcp", "a:1").error().msg, "dial tcp 127.0.0.1:1: connect: connection refused");
}

// A dialer that only says which way a destination went.
class Named : public Dialer {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  util::Result<Socket> Dial(std::string_view, std::string_view, util::Time) const override {
    return util::Fail(name_);
  }

 private:
  std::string name_;
};

TEST(PerHost, BypassByNetworkAddressZoneAndHost) {
  PerHost p(std::make_shared<Named>("proxy"), std::make_shared<Named>("direct"));
  p.AddFromString("10.0.0.0/8, *.internal,db.local, 192.168.1.1 ,, fd00::/8, bad/99, zone.corp.");
  struct Case {
    std::string addr, via;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:5", "direct"},          {"11.1.2.3:5", "proxy"},    {"192.168.1.1:5", "direct"},
      {"192.168.1.2:5", "proxy"},        {"[fd00::1]:5", "direct"},  {"[fe00::1]:5", "proxy"},
      {"[::ffff:10.0.0.1]:5", "direct"}, {"x.internal:5", "direct"}, {"a.b.internal:5", "direct"},
      {"internal:5", "direct"},          {"xinternal:5", "proxy"},   {"db.local:5", "direct"},
      {"x.db.local:5", "proxy"},         {"zone.corp:5", "direct"},  {"example.com:5", "proxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Dial("tcp", c.addr).error().msg, c.via) << c.addr;
  }
  // This text is neither "proxy" nor "direct": an address that cannot be split is refused before a
  // dialer is picked.
  EXPECT_EQ(p.Dial("tcp", "nohost").error().msg, "address nohost: missing port in address");
}

// Clears all the proxy variables before setting its own, so settings of the machine running the
// tests cannot leak in, and clears them again at the end of the scope. Values from before are not
// restored.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(n);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(n);
  }
};

TEST(FromEnvironment, FirstUsableVariableWins) {
  {
    EnvGuard env({});
    // Compares pointers, so Direct() has to hand out the same shared object each time.
    EXPECT_EQ(FromEnvironment(), Direct());
  }
  {
    EnvGuard env({{"SOCKS_SERVER", "socks5://127.0.0.1:1001"}, {"ALL_PROXY", "socks5://127.0.0.1:1002"}});
    auto d = std::dynamic_pointer_cast<const Socks5Dialer>(FromEnvironment());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Address(), "127.0.0.1:1001");
  }
  {
    // Unusable values are passed over without an error: ":bad" has no scheme, and http is not a
    // SOCKS scheme. The third variable wins, and "socks" is accepted like "socks5".
    EnvGuard env({{"SOCKS_SERVER", ":bad"},
                  {"ALL_PROXY", "http://127.0.0.1:1"},
                  {"all_proxy", "socks://127.0.0.1:1003"}});
    auto d = std::dynamic_pointer_cast<const Socks5Dialer>(FromEnvironment());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Address(), "127.0.0.1:1003");
  }
  {
    // A bypass list wraps the SOCKS5 dialer in a PerHost, which is why the cast differs from the
    // blocks above.
    EnvGuard env({{"ALL_PROXY", "socks5://127.0.0.1:1004"}, {"no_proxy", "db.local"}});
    auto p = std::dynamic_pointer_cast<const PerHost>(FromEnvironment());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Bypassed("db.local"));
    EXPECT_FALSE(p->Bypassed("other"));
  }
}

TEST(FromURL, OnlySocksSchemes) {
  auto u = ParseURL("socks5://al:pw@127.0.0.1:1080");
  ASSERT_TRUE(u);
  EXPECT_TRUE(FromURL(*u, Direct()));
  // Parsing accepts any scheme; it is FromURL that turns ftp down.
  u = ParseURL("ftp://x:1");
  EXPECT_EQ(FromURL(*u, Direct()).error().msg, "proxy: unknown scheme: ftp");
}

TEST(ParseURL, Forms) {
  // Escapes are decoded only after splitting, so %40 and %3A end up inside the user and password
  // instead of acting as separators. The host is stored without its brackets, HostPort puts them
  // back, and the fragment does not appear in the request target.
  auto u = ParseURL("HTTPS://us%40r:p%3Ass@[::1]:8443/api/v2?x=1#frag");
  ASSERT_TRUE(u) << u.error().msg;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->RequestTarget(), "/api/v2?x=1");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->Redacted(), "https://us@r:xxxxx@[::1]:8443/api/v2?x=1");
  // Without a port in the URL, the default of the scheme is used, 443 for https.
  EXPECT_EQ(ParseURL("https://h/")->HostPort(), "h:443");

  EXPECT_EQ(ParseURL("localhost:3128")->scheme, "localhost");
  EXPECT_EQ(ParseURL("127.0.0.1:3128").error().msg,
            "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon");
  EXPECT_EQ(ParseURL(":x").error().msg, "parse \":x\": missing protocol scheme");
  // A password never shows in a parse error.
  EXPECT_EQ(ParseURL("http://u:secret@h:x/").error().msg,
            "parse \"http://u:xxxxx@h:x/\": invalid port \":x\" after host");
}

}  // namespace
}  // namespace zurid::net
