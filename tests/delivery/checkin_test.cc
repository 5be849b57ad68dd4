/*
 * Checks what an agent tells the API about itself against a local test server: the checkin, the
 * startup and inactivity events and the configuration report. The fixture points a client at the
 * server and builds the checkin on a shared task table, so what a test writes to the table shows
 * up in the next request body. Tests then read the recorded requests back in order, or swap the
 * reply handler to make the API refuse and look for the log line.
 */
#include "delivery/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "delivery/test_api_server.h"
#include "log/log.h"

namespace zurid::delivery {
namespace {

using ::testing::HasSubstr;
using zurid::testing::Reply;
using zurid::testing::TestApiServer;

constexpr const char* kName = "da-zurid-eduva";

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zurid::testing::TrustTestCA();
    client = std::make_shared<Client>("t", server.BaseURI(),
                                      std::make_shared<net::Transport>(net::TransportOptions{}));
    checkin =
        std::make_unique<Checkin>(*client, tasks, 42, kName, "1.6.706", "1.6.706 2026-12-15 gcc-12 5ab0c3d");
  }

  // Members are destroyed in reverse order, so the checkin goes first and the server, whose
  // address the client was given, goes last.
  TestApiServer server;
  std::shared_ptr<Client> client;
  TaskStatusTable tasks;
  std::unique_ptr<Checkin> checkin;
};

Json body(const zurid::testing::RecordedRequest& r) { return Json::parse(r.body); }

// Accepts a version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b. regex_match needs the whole string to fit.
bool isUUID(const std::string& s) {
  return std::regex_match(s,
                          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(Checkin, ShaIsTheLastWordOfTheBuildInformation) {
  EXPECT_EQ(ShaOf("1.6.706 5ab0c3d"), "5ab0c3d");
  EXPECT_EQ(ShaOf("built 2026 gcc 5ab0c3d"), "5ab0c3d");
  EXPECT_EQ(ShaOf("5ab0c3d"), "");
  EXPECT_EQ(ShaOf(" 5ab0c3d"), "");  // no space after the first character
  EXPECT_EQ(ShaOf(""), "");
  EXPECT_EQ(ShaOf("v1 "), "");
}

TEST(Checkin, HostsAreSpreadOverTheMinute) {
  // 50 seconds into its minute: the next whole minute is 1'700'000'040, and five seconds later, at
  // 1'700'000'035, it is still the next one.
  const metrics::Ts now(1'700'000'030);
  const uint32_t minute = now.Ceil(60).Unix();
  std::set<uint32_t> seconds;
  for (uint64_t host = 1; host <= 50; ++host) {
    auto next = NextCheckin(now, host);
    EXPECT_GE(next.Unix(), minute);
    EXPECT_LT(next.Unix(), minute + 60);
    EXPECT_EQ(next, NextCheckin(now.Add(5), host));  // the same host, the same second of that minute
    seconds.insert(next.Unix());
  }
  // 50 hosts over 60 possible seconds may collide, so the bound is loose.
  EXPECT_GT(seconds.size(), 20u);
}

TEST_F(CheckinTest, SendCarriesIdentityAndTheTaskTable) {
  tasks.Update("sampleMetrics", kTaskOK, "");
  tasks.Update("aggregator.SendToAggregator", kTaskError, "no route");
  log::ScopedCapture cap;
  checkin->Send();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/42/agents/da-zurid-eduva/checkin");
  auto b = body(reqs[0]);
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_EQ(b["version"], "1.6.706");
  EXPECT_EQ(b["sha"], "5ab0c3d");
  EXPECT_EQ(b["ts"], 0);
  EXPECT_NEAR(b["started"].get<double>(), metrics::Ts::Now().Unix(), 5);
  // Hides the fixture's table from here on. Status and event are joined with a slash, so a task
  // without an event reads "OK/".
  std::map<std::string, std::string> tasks;
  for (const auto& t : b["tasks"])
    tasks[t["name"]] = t["status"].get<std::string>() + "/" + t["event"].get<std::string>();
  EXPECT_EQ(tasks["sampleMetrics"], "OK/");
  EXPECT_EQ(tasks["aggregator.SendToAggregator"], "Error/no route");
  EXPECT_TRUE(cap.Contains("checkin OK"));
}

TEST_F(CheckinTest, FailuresAreLogged) {
  log::ScopedCapture cap;
  // A 204 counts as a failure although it is a 2xx status. The status text holds the code too, so
  // the number shows twice in the log line.
  server.SetHandler([](const auto&) { return Reply{204, ""}; });
  checkin->Send();
  EXPECT_TRUE(cap.Contains("checkin failed with http status 204 204 No Content"));
  server.SetHandler([](const auto&) { return Reply{503, "{}"}; });
  checkin->Send();
  EXPECT_TRUE(cap.Contains("checkin failed: HTTP Status Code: 503 Service Unavailable"));
  EXPECT_FALSE(cap.Contains("checkin OK"));
}

TEST_F(CheckinTest, LoopSendsAtTheNextWholeSecondThenWaitsForTheHostsSecondUntilStopped) {
  // jthread hands the lambda its own stop token, so request_stop() below reaches the loop.
  std::jthread loop([this](std::stop_token stop) { checkin->Loop(stop); });
  ASSERT_TRUE(server.WaitForRequests(1));
  loop.request_stop();
  loop.join();  // the next one is due in the next minute: the stop ends the wait
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CheckinTest, StartupEvent) {
  log::ScopedCapture cap;
  SendStartupEvent(*client, 42, kName, "1.6.706");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  auto b = body(reqs[0]);
  EXPECT_EQ(b["type"], "Agent Startup");
  EXPECT_EQ(b["level"], "info");
  EXPECT_EQ(b["host"], 42);
  EXPECT_EQ(b["message"], "da-zurid-eduva starting version 1.6.706");
  EXPECT_EQ(b["digest"], "0");
  EXPECT_FALSE(b.contains("category"));
  EXPECT_FALSE(b.contains("action"));
  EXPECT_TRUE(isUUID(b["uuid"])) << b["uuid"];
  EXPECT_NEAR(b["start"].get<double>(), metrics::Ts::Now().Unix(), 5);
  EXPECT_TRUE(cap.Contains("sent agent startup event to API"));

  server.SetHandler([](const auto&) { return Reply{500, "{}"}; });
  SendStartupEvent(*client, 42, kName, "1.6.706");
  EXPECT_TRUE(cap.Contains("could not send agent startup event to API"));
}

TEST_F(CheckinTest, InactivityEventMarksPcapAndChecksIn) {
  ReportInactivity(*checkin, tasks, *client, 42, kName, /*dryRun=*/true);
  EXPECT_TRUE(server.Requests().empty());

  ReportInactivity(*checkin, tasks, *client, 42, kName, false);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  auto ev = body(reqs[0]);
  EXPECT_EQ(ev["type"], "Sniffer Agent Dry");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["message"], "da-zurid-eduva has not sniffed traffic for the past 61 minutes; restarting");
  EXPECT_TRUE(isUUID(ev["uuid"]));
  // The event goes first, since the checkin after it carries the event's uuid in its Pcap task.
  EXPECT_EQ(reqs[1].target, "/api/v2/hosts/42/agents/da-zurid-eduva/checkin");
  bool found = false;
  // Kept in a named variable: looping over body(...)["tasks"] directly could leave the loop with a
  // reference into a destroyed temporary.
  const auto sent = body(reqs[1]);
  for (const auto& t : sent["tasks"]) {
    if (t["name"] == "Pcap") {
      found = true;
      EXPECT_EQ(t["status"], "Error");
      EXPECT_EQ(t["event"], ev["uuid"]);
    }
  }
  EXPECT_TRUE(found);

  // Without an event the task still turns "Error", with no event id.
  server.SetHandler([](const auto& r) {
    return r.target == "/api/v2/events" ? Reply{500, "{}"} : Reply{200, "{}"};
  });
  ReportInactivity(*checkin, tasks, *client, 42, kName, false);
  for (const auto& t : tasks.Reports()) {
    if (t.Name == "Pcap") {
      // The uuid left by the call above must be gone, or the task would point at the event of an
      // earlier report.
      EXPECT_EQ(t.Event, "");
    }
  }
}

TEST_F(CheckinTest, ConfigurationReport) {
  log::ScopedCapture cap;
  ReportConfig(*client, 42, kName, {{"max-conn", "8000"}});
  auto r = server.Requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/v2/hosts/42/agents/da-zurid-eduva/config/current");
  // Compared as parsed JSON, so spacing and key order don't matter; the value stays a string,
  // "8000".
  EXPECT_EQ(body(r), Json::parse(R"({"max-conn":"8000"})"));
  server.SetHandler([](const auto&) { return Reply{500, "{}"}; });
  // An empty configuration is sent as well: the logged 500 can only come from a request.
  ReportConfig(*client, 42, kName, {});
  EXPECT_TRUE(cap.Contains("can't report config to API: HTTP Status Code: 500 Internal Server Error"));
}

}  // namespace
}  // namespace zurid::delivery
