// The network set-up end to end: API requests through Debian's own HTTP and SOCKS5 proxies,
// started on loopback ports by the tests, and the choices made from the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "delivery/api_client.h"
#include "delivery/test_api_server.h"
#include "net/setup.h"

namespace zurid::delivery {
namespace {

using ::testing::HasSubstr;
using zurid::testing::ChildProcess;
using zurid::testing::FindProgram;
using zurid::testing::FreePort;
using zurid::testing::TestApiServer;

const char* const kProxyVars[] = {"SOCKS_SERVER", "ALL_PROXY",  "all_proxy", "NO_PROXY",
                                  "no_proxy",     "HTTP_PROXY", "http_proxy"};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    zurid::testing::TrustTestCA();
  }
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
  }
  // Makes the transport that start-up would make for these options; later pings use it.
  util::Result<void> netSetup(const std::string& proxyUri, bool overrideRoots) {
    auto t = net::MakeTransport(proxyUri, overrideRoots);
    if (!t) return std::unexpected(t.error());
    transport = std::move(*t);
    return {};
  }
  // One API call through the transport of the last set-up.
  ApiResult ping(const TestApiServer& s) { return Client("t", s.BaseURI(), transport).Ping.Ping(); }
  std::string deadURL(const std::string& scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(FreePort());
  }

  std::shared_ptr<net::Transport> transport;
};

TEST_F(NetSetupTest, ProxyURIForms) {
  struct Case {
    std::string uri, err;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"auto", ""},
      {"http://127.0.0.1:3128", ""},
      {"https://127.0.0.1:3128", ""},
      {"socks5://u:p@127.0.0.1:1080", ""},
      {"SOCKS://127.0.0.1:1080", ""},
      {"ftp://127.0.0.1:21", "unknown scheme ftp"},
      {"localhost:3128", "unknown scheme localhost"},
      {"127.0.0.1:3128", "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto r = netSetup(c.uri, false);
    EXPECT_EQ(r ? "" : r.error().msg, c.err) << c.uri;
  }
}

TEST_F(NetSetupTest, DirectByDefaultAndWithAutoWithoutVariables) {
  TestApiServer server;
  ASSERT_TRUE(netSetup("", false));
  EXPECT_TRUE(ping(server).ok());
  ASSERT_TRUE(netSetup("auto", false));
  EXPECT_TRUE(ping(server).ok());
}

TEST_F(NetSetupTest, BuiltinRootsReplaceTheSystemOnes) {
  EXPECT_GT(net::CountPEMCertificates(net::LoadBuiltinRoots()), 100u);
  TestApiServer server;
  ASSERT_TRUE(netSetup("", true));
  auto r = ping(server);  // the test CA is not among the built-in roots
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("certificate"));
}

TEST_F(NetSetupTest, AutoHttpProxyFromEnvironmentWithBypass) {
  TestApiServer server;
  ::setenv("http_proxy", deadURL("http").c_str(), 1);
  ASSERT_TRUE(netSetup("auto", false));
  auto r = ping(server);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("proxyconnect"));

  for (const char* bypass : {"127.0.0.1", "127.0.0.0/8", "example.com, 127.0.0.1:9"}) {
    ::setenv("no_proxy", bypass, 1);
    ASSERT_TRUE(netSetup("auto", false));
    EXPECT_TRUE(ping(server).ok()) << bypass;
  }
}

// ---- Through Debian's tinyproxy -------------------------------------------------------------

class Tinyproxy {
 public:
  Tinyproxy() {
    path_ = FindProgram("tinyproxy");
    if (path_.empty()) return;
    char tmpl[] = "/tmp/zurid-tinyproxy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    std::ofstream conf(dir_ + "/conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
         << "LogFile \"" << dir_ << "/log\"\nLogLevel Connect\n";
    conf.close();
    proc_ = std::make_unique<ChildProcess>(path_, std::vector<std::string>{"-d", "-c", dir_ + "/conf"});
    ready_ = zurid::testing::WaitForListener(port_);
  }
  bool Ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return slurp(dir_ + "/log"); }

 private:
  std::string path_, dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

#define REQUIRE_PROXY(p, name)                                    \
  if (!(p).Ready())                                               \
  GTEST_SKIP() << name                                            \
      " is not installed or did not start (scripts/install-deps " \
      "installs it)"

TEST_F(NetSetupTest, HttpsThroughHttpProxyTunnel) {
  Tinyproxy proxy;
  REQUIRE_PROXY(proxy, "tinyproxy");
  TestApiServer server;
  ASSERT_TRUE(netSetup(proxy.URL(), false));
  auto r = ping(server);
  ASSERT_TRUE(r.ok()) << r.error->msg;
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.Port())));

  // The same proxy named by the environment, for "auto".
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  ASSERT_TRUE(netSetup("auto", false));
  server.Clear();
  ASSERT_TRUE(ping(server).ok());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(NetSetupTest, PlainHttpThroughHttpProxyInAbsoluteForm) {
  Tinyproxy proxy;
  REQUIRE_PROXY(proxy, "tinyproxy");
  TestApiServer server(TestApiServer::Cert::None);
  ASSERT_TRUE(netSetup(proxy.URL(), false));
  auto r = ping(server);
  ASSERT_TRUE(r.ok()) << r.error->msg;
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.target, "/api/v2/ping");
  EXPECT_THAT(req.Header("via"), HasSubstr("tinyproxy"));
}

// ---- Through Debian's microsocks --------------------------------------------------------------

class Microsocks {
 public:
  explicit Microsocks(std::string user = "", std::string pass = "") {
    auto path = FindProgram("microsocks");
    if (path.empty()) return;
    port_ = FreePort();
    std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    proc_ = std::make_unique<ChildProcess>(path, args);
    ready_ = zurid::testing::WaitForListener(port_);
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

TEST_F(NetSetupTest, ThroughSocks5WithAndWithoutAuthentication) {
  Microsocks open, guarded("al", "s3cret");
  REQUIRE_PROXY(open, "microsocks");
  REQUIRE_PROXY(guarded, "microsocks");
  TestApiServer server;

  ASSERT_TRUE(netSetup("socks5://" + open.Addr(), false));
  auto r = ping(server);
  EXPECT_TRUE(r.ok()) << r.error->msg;

  ASSERT_TRUE(netSetup("socks5://al:s3cret@" + guarded.Addr(), false));
  r = ping(server);
  EXPECT_TRUE(r.ok()) << r.error->msg;

  ASSERT_TRUE(netSetup("socks5://" + guarded.Addr(), false));
  r = ping(server);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg,
              HasSubstr("proxy: SOCKS5 proxy at " + guarded.Addr() + " requires authentication"));

  ASSERT_TRUE(netSetup("socks5://al:wrong@" + guarded.Addr(), false));
  r = ping(server);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("rejected username/password"));
  EXPECT_THAT(r.error->msg, ::testing::Not(HasSubstr("wrong")));
}

// Every way out (direct, HTTP proxy, SOCKS5 proxy) reaches an API over plain HTTP and over
// HTTPS, twice each so that a kept connection is reused. A plain-HTTP API reached directly once
// crashed the transport at its first request.
TEST_F(NetSetupTest, EveryWayOutReachesPlainAndTlsApis) {
  Tinyproxy http;
  Microsocks socks;
  REQUIRE_PROXY(http, "tinyproxy");
  REQUIRE_PROXY(socks, "microsocks");
  TestApiServer tls, plain(TestApiServer::Cert::None);
  for (const std::string& proxy : {std::string(), http.URL(), "socks5://" + socks.Addr()}) {
    ASSERT_TRUE(netSetup(proxy, false)) << proxy;
    for (TestApiServer* server : {&plain, &tls}) {
      server->Clear();
      for (int i = 0; i < 2; ++i) {
        auto r = ping(*server);
        ASSERT_TRUE(r.ok()) << "proxy '" << proxy << "', " << server->BaseURI() << ": " << r.error->msg;
      }
      EXPECT_EQ(server->Requests().size(), 2u) << proxy;
    }
  }
}

TEST_F(NetSetupTest, AutoSocksFromEnvironment) {
  Microsocks guarded("al", "s3cret");
  REQUIRE_PROXY(guarded, "microsocks");
  TestApiServer server;
  const std::string good = "socks5://al:s3cret@" + guarded.Addr();
  const std::string dead = deadURL("socks5");

  // SOCKS_SERVER comes first.
  ::setenv("SOCKS_SERVER", good.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  ASSERT_TRUE(netSetup("auto", false));
  EXPECT_TRUE(ping(server).ok());

  // An unparsable SOCKS_SERVER is skipped for ALL_PROXY.
  ::setenv("SOCKS_SERVER", ":bad", 1);
  ::setenv("ALL_PROXY", good.c_str(), 1);
  ASSERT_TRUE(netSetup("auto", false));
  EXPECT_TRUE(ping(server).ok());

  // A dead SOCKS proxy fails every request, unless the destination is bypassed.
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  ASSERT_TRUE(netSetup("auto", false));
  EXPECT_FALSE(ping(server).ok());
  ::setenv("NO_PROXY", "10.0.0.0/8, 127.0.0.0/8", 1);
  ASSERT_TRUE(netSetup("auto", false));
  EXPECT_TRUE(ping(server).ok());
}

// -ca-file trusts a private CA without any environment variable (which a process with file
// capabilities would not read); a file that is missing or holds no certificate is refused.
TEST_F(NetSetupTest, CaFileTrustsItsRootsInPlaceOfTheSystems) {
  TestApiServer server;
  const std::string empty = ::testing::TempDir() + "/no-certs.pem";
  std::ofstream(empty) << "not a certificate\n";
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);  // the system's roots: none the server has

  ASSERT_TRUE(netSetup("", false));
  EXPECT_THAT(ping(server).error->msg, HasSubstr("certificate"));
  auto t = net::MakeTransport("", false, zurid::testing::GetTestPKI().caFile);
  ASSERT_TRUE(t) << t.error().msg;
  transport = *t;
  EXPECT_TRUE(ping(server).ok());

  struct Case {
    std::string file, err;
  };
  const Case bad[] = {
      {"/nonexistent/ca.pem", "ca-file /nonexistent/ca.pem: No such file or directory"},
      {empty, "ca-file " + empty + ": no PEM certificate"},
  };
  for (const auto& c : bad) {
    auto r = net::MakeTransport("", false, c.file);
    EXPECT_EQ(r ? "" : r.error().msg, c.err);
  }
  zurid::testing::TrustTestCA();
}

// A closed transport ends a request under way that waits for an answer, and refuses new ones.
TEST_F(NetSetupTest, CancelEndsARequestThatWaitsForAnAnswer) {
  TestApiServer server;
  server.SetHandler([](const zurid::testing::RecordedRequest&) {
    return zurid::testing::Reply{200, "{}", {}, std::chrono::seconds(30)};
  });
  ASSERT_TRUE(netSetup("", false));
  std::optional<ApiResult> got;
  std::thread call([&] { got = ping(server); });
  ASSERT_TRUE(server.WaitForRequests(1));
  transport->Cancel();
  call.join();  // a guard: without the cancel the call would wait out its 60 s
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->error->msg, HasSubstr("request canceled: the transport was closed"));
  EXPECT_THAT(ping(server).error->msg, HasSubstr("request canceled: the transport was closed"));
}

}  // namespace
}  // namespace zurid::delivery
