/*
 * Runs the API client against a loopback HTTPS server that records each request and answers
 * through a handler the test can replace. A test usually sets the handler, makes a call, and then
 * checks the returned result, the recorded requests, or both. Requests pile up in the server until
 * they are cleared, so tests that make several calls either clear in between or pick requests by
 * position. The later tests turn to the transport: connection reuse, certificates, time limits,
 * and what errors and logs may contain.
 */
#include "delivery/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "delivery/test_api_server.h"
#include "log/log.h"
#include "net/setup.h"

namespace zurid::delivery {
namespace {

using ::testing::HasSubstr;
using zurid::testing::Reply;
using zurid::testing::TestApiServer;

constexpr const char* kToken = "tok-3f9a1c5e-secret";

// One client and one loopback API per test; the transport is the client's own, built after
// SSL_CERT_FILE names the test CA.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zurid::testing::TrustTestCA();
    transport = std::make_shared<net::Transport>(net::TransportOptions{});
    client = std::make_unique<Client>(kToken, server.BaseURI(), transport);
  }
  // The same client's settings towards another address.
  std::unique_ptr<Client> clientFor(const std::string& baseURI) {
    return std::make_unique<Client>(kToken, baseURI, transport);
  }

  // Members are destroyed in reverse order, so the client and the transport are gone before the
  // server they talk to.
  TestApiServer server;
  std::shared_ptr<net::Transport> transport;
  std::unique_ptr<Client> client;
};

TEST_F(ApiClientTest, EveryEndpointHasItsMethodPathAndBody) {
  struct Case {
    std::string name;
    // Endpoints that also return a value are reduced to their result in the lambdas, so the loop
    // can treat every case alike.
    std::function<ApiResult(Client&)> call;
    std::string method, target, body;  // body: the JSON text sent, "" for none
  };
  // The largest 64-bit id goes out as a string, because many JSON readers turn numbers into
  // doubles, which hold every integer exactly only up to 2^53. The lambdas that use q hold it by
  // reference, so it has to outlive the table's calls.
  Query q{std::numeric_limits<uint64_t>::max(), 0, "", "select ?"};
  const std::vector<Case> cases = {
      {"CheckIn",
       [](Client& c) {
         return c.Agents.CheckIn(7, "da-zurid-eduva", AgentStatus{12, "1.6", 100, "abc", 0, {}});
       },
       "POST", "/api/v2/hosts/7/agents/da-zurid-eduva/checkin",
       R"({"pid":12,"version":"1.6","started":100,"sha":"abc","ts":0,"tasks":[]})"},
      {"GetConfig", [](Client& c) { return c.Agents.GetConfig(7, "x").result; }, "GET",
       "/api/v2/hosts/7/agents/x/config", ""},
      {"ReportConfig",
       [](Client& c) {
         // The pairs go in as b, a and come out as a, b: the body follows key order, which makes
         // its text predictable.
         return c.Agents.ReportConfig(7, "x", {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/api/v2/hosts/7/agents/x/config/current", R"({"a":"1","b":"2"})"},
      {"SendProfile", [](Client& c) { return c.Agents.SendProfile(7, "x", "cpu", "hi!"); }, "POST",
       "/api/v2/hosts/7/agents/x/profiles/cpu", R"("aGkh")"},
      {"Events.Create",
       [](Client& c) {
         // The digest 9 goes out as a string while start and host stay numbers, and duration and
         // score keep a decimal point even at zero.
         return c.Events.Create(Event{5, "u", 7, "t", "", "", 0, "info", 0, 9, "m", "", ""});
       },
       "POST", "/api/v2/events",
       R"({"start":5,"uuid":"u","host":7,"type":"t","metric":"","duration":0.0,"level":"info","score":0.0,"digest":"9","message":"m","meta":""})"},
      {"BulkCreate", [&](Client& c) { return c.Queries.BulkCreate({q}); }, "PUT", "/api/v2/queries",
       R"([{"id":"18446744073709551615","created":0,"type":"","digest":"select ?"}])"},
      {"Agents.List", [](Client& c) { return c.Agents.List(7).result; }, "GET", "/api/v2/hosts/7/agents", ""},
      {"Agents.Put",
       [](Client& c) {
         return c.Agents.Put(7, Json::array({Json{{"agent", "a"}}}));
       },
       "PUT", "/api/v2/hosts/7/agents", R"([{"agent":"a"}])"},
      {"ListCommands", [](Client& c) { return c.Agents.ListCommands(7, "x").result; }, "GET",
       "/api/v2/hosts/7/agents/x/commands", ""},
      {"UpdateCommand",
       [](Client& c) {
         return c.Agents.UpdateCommand(7, "x", "3", Json{{"id", 3}});
       },
       "PUT", "/api/v2/hosts/7/agents/x/commands/3", R"({"id":3})"},
      {"SetConfig",
       [](Client& c) {
         return c.Agents.SetConfig(7, "x", {{"k", "v"}});
       },
       "PUT", "/api/v2/hosts/7/agents/x/config", R"({"k":"v"})"},
      {"GetCurrentConfig", [](Client& c) { return c.Agents.GetCurrentConfig(7, "x").result; }, "GET",
       "/api/v2/hosts/7/agents/x/config/current", ""},
      {"Hosts.List", [](Client& c) { return c.Hosts.List({}).result; }, "GET", "/api/v2/hosts", ""},
      {"Hosts.Create",
       [](Client& c) {
         return c.Hosts.Create(Json{{"name", "h"}}).result;
       },
       "POST", "/api/v2/hosts", R"({"name":"h"})"},
      {"Hosts.GetConfig", [](Client& c) { return c.Hosts.GetConfig(7).result; }, "GET",
       "/api/v2/hosts/7/config", ""},
      {"GetCredentials", [](Client& c) { return c.Hosts.GetCredentials(7, "pg").result; }, "GET",
       "/api/v2/hosts/7/credentials?type=pg", ""},
      {"SetCredentials",
       [](Client& c) {
         return c.Hosts.SetCredentials(7, "pg", {{"u", "p"}});
       },
       "PUT", "/api/v2/hosts/7/credentials?type=pg", R"({"u":"p"})"},
      {"ModifyProperties",
       [](Client& c) {
         return c.Hosts.ModifyProperties(7, Json{{"name", "n"}});
       },
       "PUT", "/api/v2/hosts/7", R"({"name":"n"})"},
      {"ReportVariables",
       [](Client& c) {
         return c.Hosts.ReportVariables(7, {{"v", "1"}});
       },
       "PUT", "/api/v2/hosts/7/variables", R"({"v":"1"})"},
      {"AddSeries", [](Client& c) { return c.Metrics.AddSeries(Json::array()); }, "POST",
       "/api/v2/metrics/series", "[]"},
      {"Ping", [](Client& c) { return c.Ping.Ping(); }, "HEAD", "/api/v2/ping", ""},
      {"AuthPing", [](Client& c) { return c.Ping.AuthPing(); }, "HEAD", "/api/v2/ping?auth=1", ""},
      {"Queries.Create", [&](Client& c) { return c.Queries.Create(q); }, "POST", "/api/v2/queries",
       R"({"id":"18446744073709551615","created":0,"type":"","digest":"select ?"})"},
      {"AddSamples",
       [](Client& c) {
         // Fields left unset are still sent with their defaults, warnings as null. The text
         // travels in base64, so sel becomes c2Vs, and the query id is a string again.
         QuerySample s;
         s.Query = 1;
         s.Text = "sel";
         return c.Queries.AddSamples({s});
       },
       "POST", "/api/v2/queries/samples",
       R"([{"query":"1","db":"","user":"","origin":"","host":0,"ts":0,"latency":0.0,"text":"c2Vs","truncated":false,"warnings":null}])"},
      {"ListSamples",
       [](Client& c) {
         // Parameters are ordered by name, the two hosts share one parameter with their comma
         // escaped as %2C, and the true flag turns into nest=text.
         return c.Queries.ListSamples(SampleFilter{5, {1, 2}, 10, 20, true, 3}).result;
       },
       "GET", "/api/v2/queries/samples?from=10&host=1%2C2&limit=3&nest=text&query=5&until=20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the request of the case before, so that the count of one below belongs to this call
    // alone.
    server.Clear();
    auto r = c.call(*client);
    ASSERT_TRUE(r.ok()) << r.error->msg;
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    if (c.body.empty()) {
      EXPECT_EQ(reqs[0].body, "");
    } else {
      EXPECT_EQ(reqs[0].body, c.body + "\n");  // JSON bodies end with a line feed
    }
  }
}

TEST_F(ApiClientTest, DefaultHeadersAndContentTypeOnEveryRequest) {
  ASSERT_TRUE(client->Agents.GetConfig(1, "x").result.ok());
  auto r = server.Requests().at(0);
  // A GET has no body, yet it still names JSON as its content type. Header gives an empty string
  // for an absent header, which is how the last check shows that no encoding was declared.
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("accept"), "application/json");
  EXPECT_EQ(r.Header("cache-control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("pragma"), "no-cache");
  EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.Header("user-agent"), "halvane-api-client/v0.2.4");
  EXPECT_EQ(r.Header("content-encoding"), "");
}

TEST_F(ApiClientTest, QueryStringIsSortedAndAbsentWithoutParameters) {
  // Both calls are recorded in order, as nothing clears the server in between. The second target
  // must not end in a bare question mark.
  ASSERT_TRUE(client->Hosts.List({{"b", "2"}, {"a", "1"}}).result.ok());
  ASSERT_TRUE(client->Hosts.List({}).result.ok());
  auto reqs = server.Requests();
  EXPECT_EQ(reqs.at(0).target, "/api/v2/hosts?a=1&b=2");
  EXPECT_EQ(reqs.at(1).target, "/api/v2/hosts");
}

TEST_F(ApiClientTest, RedirectsAreRefused) {
  // A client that followed the redirect would get a 200 from the new location and report success,
  // so the handler makes the wrong behaviour visible.
  server.SetHandler([&](const auto& r) {
    if (r.target.find("/moved") != std::string::npos) return Reply{200, "{}"};
    return Reply{302, "", {{"Location", server.BaseURI() + "/v2/moved"}}};
  });
  auto r = client->Agents.GetConfig(1, "x").result;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("api-client does not follow HTTP redirects"));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 302);
  EXPECT_EQ(server.Requests().size(), 1u);  // nothing asked at the new location
}

TEST_F(ApiClientTest, ErrorStatusKeepsItsBodyForTheDecoder) {
  server.SetHandler([](const auto&) { return Reply{500, R"({"a":"x","n":1})"}; });
  auto v = client->Agents.GetConfig(1, "x");
  ASSERT_FALSE(v.result.ok());
  EXPECT_EQ(v.result.error->msg, "HTTP Status Code: 500 Internal Server Error");

  Json decoded;
  // The decode target is filled even though the call fails with 500, so a caller can still read
  // the details in the body.
  auto r = client->makeRequest("GET", "/x", {}, {}, &decoded);
  EXPECT_EQ(decoded, Json::parse(R"({"a":"x","n":1})"));

  server.SetHandler([](const auto&) { return Reply{404, "not json"}; });
  // Without this reset the object decoded from the 500 reply would still be there and the null
  // check would fail.
  decoded = Json();
  r = client->makeRequest("GET", "/x", {}, {}, &decoded);
  EXPECT_EQ(r.error->msg, "HTTP Status Code: 404 Not Found");
  EXPECT_TRUE(decoded.is_null());  // a body that does not decode is ignored
}

TEST_F(ApiClientTest, ConfigMapAndMetaHeaders) {
  server.SetHandler([](const auto&) {
    return Reply{200, R"({"max-conn":"100","port":5432})", {{"X-Hv-Meta-Page", "2"}, {"Other", "o"}}};
  });
  auto v = client->Agents.GetConfig(1, "x");
  ASSERT_TRUE(v.result.ok());
  // The JSON number 5432 arrives as text, since the config is a map of strings. Of the two headers
  // set above, only the one with the X-Hv-Meta- prefix gets into Meta, and the prefix is cut off:
  // X-Hv-Meta-Page becomes Page, and Other is left out.
  EXPECT_EQ(v.value, (std::map<std::string, std::string>{{"max-conn", "100"}, {"port", "5432"}}));
  EXPECT_EQ(v.result.response->Meta(), (std::map<std::string, std::string>{{"Page", "2"}}));
}

TEST_F(ApiClientTest, StreamsGoGzipped) {
  std::string text(10000, 'x');
  ASSERT_TRUE(client->Agents.SendLog(3, "x", 42, text).ok());
  auto r = server.Requests().at(0);
  EXPECT_EQ(r.target, "/api/v2/hosts/3/agents/x/log?id=42");
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.body, text);  // the server gunzipped it

  // The fixture builds a new client for each test, so this switch does not carry over to others.
  client->gzipEnabled = false;
  server.Clear();
  ASSERT_TRUE(client->Agents.SendLog(3, "x", 43, "plain").ok());
  EXPECT_EQ(server.Requests().at(0).Header("content-encoding"), "");
  EXPECT_EQ(server.Requests().at(0).body, "plain");
}

TEST_F(ApiClientTest, IdleConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Ping.Ping().ok());
  EXPECT_EQ(transport->Dials(), 1u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(ApiClientTest, ClosedIdleConnectionIsReplaced) {
  // The server ends every connection after its answer; the next request must not fail for it.
  server.SetHandler([](const auto&) {
    Reply r{200, "{}"};
    r.closeAfter = true;
    return r;
  });
  ASSERT_TRUE(client->Ping.Ping().ok());
  ASSERT_TRUE(client->Ping.Ping().ok());
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(ApiClientTest, CertificateForAnotherHostIsRejected) {
  TestApiServer wrong(TestApiServer::Cert::WrongHost);
  auto r = clientFor(wrong.BaseURI())->Ping.Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("certificate"));
  // The handshake fails before any HTTP is sent, so neither the path nor the bearer token reaches
  // this server.
  EXPECT_TRUE(wrong.Requests().empty());
}

TEST_F(ApiClientTest, SlowResponseHeaderTimesOutAndTheClientGoesOn) {
  net::TransportOptions opts;
  // The handler delays /slow by 30 s, far beyond this limit of 300 ms, so that call has to fail,
  // while /fast must still work on the same client afterwards.
  opts.responseHeaderTimeout = std::chrono::milliseconds(300);
  auto t = std::make_shared<net::Transport>(opts);
  Client c(kToken, server.BaseURI(), t);
  server.SetHandler([](const auto& r) {
    if (r.target.ends_with("/slow")) return Reply{200, "{}", {}, std::chrono::seconds(30)};
    return Reply{200, "{}"};
  });
  auto r = c.makeRequest("GET", "/slow", {}, {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("timeout awaiting response headers"));
  EXPECT_TRUE(c.makeRequest("GET", "/fast", {}, {}, nullptr).ok());

  // The overall limit of the client applies too.
  c.timeout = std::chrono::milliseconds(200);
  // The overall limit of 200 ms is shorter than the 300 ms for headers, so this time it runs out
  // first, and the different error text shows which of the two fired.
  r = c.makeRequest("GET", "/slow", {}, {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("time-out"));
}

TEST_F(ApiClientTest, TransportErrorsNameMethodAndURL) {
  // Nothing listens on the free port, so the connection is refused before TLS starts and there is
  // no response to hand back.
  auto r = clientFor("https://127.0.0.1:" + std::to_string(zurid::testing::FreePort()) + "/api")
               ->Queries.BulkCreate({Query{1, 0, "", "d"}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->msg, HasSubstr("Put \"https://127.0.0.1:"));
  EXPECT_THAT(r.error->msg, HasSubstr("connection refused"));
  EXPECT_FALSE(r.response);
}

TEST_F(ApiClientTest, TokenStaysOutOfLogsAndErrors) {
  log::ScopedCapture cap(log::DEBUG);
  std::vector<std::string> errors;
  for (int status : {302, 404, 500}) {
    // The lambda refers to the status of this round, so each round sets its own handler before it
    // pings.
    server.SetHandler([&](const auto&) { return Reply{status, "{}", {{"Location", "https://x/"}}}; });
    // A call that succeeded by mistake would yield an empty string here, and the check for
    // non-empty errors below would then fail.
    errors.push_back(client->Ping.Ping().error.value_or(util::Error("")).msg);
  }
  errors.push_back(clientFor("https://127.0.0.1:" + std::to_string(zurid::testing::FreePort()) + "/api")
                       ->Ping.Ping()
                       .error.value_or(util::Error(""))
                       .msg);
  for (const auto& e : errors) {
    EXPECT_FALSE(e.empty());
    EXPECT_THAT(e, ::testing::Not(HasSubstr(kToken)));
  }
  for (const auto& line : cap.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace zurid::delivery
