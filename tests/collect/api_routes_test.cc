// The collector's API routes, driven without a transport: which request reaches which route,
// what each one keeps, and the checks before any route (token, encoding, JSON).
#include "collect/api_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "collect/store.h"

namespace zurid::collect {
namespace {

namespace fs = std::filesystem;
constexpr const char* kToken = "sekret";

class ApiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zurid-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = OpenStore("", dir_.string());
    ASSERT_TRUE(s) << s.error().msg;
    store_ = std::move(*s);
    WriterOptions o;
    o.observe = [this](const Batch& b) {
      std::lock_guard lk(mu_);
      seen_.push_back(b);
    };
    writer_ = std::make_unique<Writer>(*store_, o);
    routes_ = std::make_unique<ApiRoutes>(kToken, *writer_, bad_);
  }
  void TearDown() override {
    writer_->Close();
    fs::remove_all(dir_);
  }
  ApiReply call(std::string method, std::string target, std::string body = "", bool token = true) {
    return routes_->Handle(ApiRequest{std::move(method), std::move(target),
                                      token ? std::string("Bearer ") + kToken : "", "", body});
  }
  std::vector<Batch> seen() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  BadInput bad_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<ApiRoutes> routes_;
  std::mutex mu_;
  std::vector<Batch> seen_;
};

TEST_F(ApiRoutesTest, EachRequestReachesItsRouteOrIsRefusedBeforeIt) {
  struct Case {
    std::string method, target, body;
    bool token;
    int status;
    std::size_t kept;  // rows handed to the writer
  } const cases[] = {
      {"HEAD", "/api/v2/ping", "", false, 200, 0},
      {"HEAD", "/api/v2/ping?auth=1", "", false, 401, 0},
      {"HEAD", "/api/v2/ping?auth=1", "", true, 200, 0},
      {"GET", "/api/v2/nowhere", "", false, 401, 0},
      {"GET", "/api/v2/nowhere", "", true, 404, 0},
      {"GET", "/elsewhere/v2/queries", "", true, 404, 0},
      {"PUT", "/api/v2/nowhere", "not json", true, 400, 0},
      {"PUT", "/api/v2/queries", R"([{"id":"18446744073709551615","digest":"select ?"}])", true, 200, 1},
      {"PUT", "/api/v2/queries", R"([{"id":"1"},2])", true, 400, 0},
      {"POST", "/api/v2/queries", "[]", true, 404, 0},
      {"POST", "/api/v2/queries/samples", R"([{"query":"7","text":"c2Vs"},{"query":8}])", true, 200, 2},
      {"POST", "/api/v2/queries/samples", R"({"query":"7"})", true, 400, 0},
      {"POST", "/api/v2/events", R"({"host":3,"type":"startup"})", true, 200, 1},
      {"POST", "/api/v2/hosts/42/agents/a/checkin", R"({"pid":12,"tasks":[]})", true, 200, 1},
      {"POST", "/api/v2/hosts/x/agents/a/checkin", R"({"pid":12})", true, 404, 0},
      {"GET", "/api/v2/hosts/42/agents/a/config", "", true, 200, 0},
      {"PUT", "/api/v2/hosts/42/agents/a/config/current", R"({"k":"v"})", true, 200, 1},
      {"PUT", "/api/v2/hosts/42/agents/a/config/current", "[]", true, 400, 0},
      {"POST", "/api/v2/hosts/42/agents/a/profiles/cpu", R"("AAEC")", true, 200, 1},
      {"POST", "/api/v2/hosts/42/agents/a/profiles/cpu", R"("A")", true, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(call(c.method, c.target, c.body, c.token).status, c.status);
    std::size_t kept = 0;
    for (const auto& b : seen()) kept += b.size();
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(ApiRoutesTest, RecordsArriveAsTheAgentWroteThem) {
  ASSERT_EQ(call("POST", "/api/v2/queries/samples",
                 R"([{"query":"18446744073709551615","db":"d","user":"u","origin":"o","host":0,"ts":0,)"
                 R"("latency":0.5,"text":"c2Vs","truncated":true,"warnings":null,"connectionId":"9"}])")
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/v2/hosts/42/agents/a/checkin",
                 R"({"pid":12,"version":"1.6","started":100,"sha":"abc","ts":5,)"
                 R"("tasks":[{"ts":1,"name":"t","status":"OK","event":""}]})")
                .status,
            200);
  auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].samples.size(), 1u);
  const SampleRow& s = got[0].samples[0];
  EXPECT_EQ(s.query, UINT64_MAX);
  EXPECT_EQ(s.text, "sel");
  EXPECT_EQ(s.db, "d");
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.connectionId, "9");
  EXPECT_NE(s.ts, 0u) << "a sample without a time gets its arrival";
  ASSERT_EQ(got[1].checkins.size(), 1u);
  const CheckinRow& c = got[1].checkins[0];
  EXPECT_EQ(c.host, 42u);
  EXPECT_EQ(c.agent, "a");
  EXPECT_EQ(c.pid, 12);
  EXPECT_EQ(c.version, "1.6");
  EXPECT_EQ(c.started, 100u);
  EXPECT_EQ(c.sha, "abc");
  EXPECT_EQ(c.tasks, R"([{"event":"","name":"t","status":"OK","ts":1}])") << "kept as it came, keys sorted";
}

TEST(ApiRoutesLimits, EachRouteHasItsBodyLimit) {
  constexpr std::size_t MiB = std::size_t(1) << 20;
  EXPECT_EQ(ApiRoutes::BodyLimit("PUT", "/api/v2/queries"), 16 * MiB);
  EXPECT_EQ(ApiRoutes::BodyLimit("POST", "/api/v2/queries/samples"), 8 * MiB);
  EXPECT_EQ(ApiRoutes::BodyLimit("POST", "/api/v2/hosts/1/agents/a/profiles/cpu?x=1"), 32 * MiB);
  EXPECT_EQ(ApiRoutes::BodyLimit("POST", "/api/v2/events"), MiB);
  EXPECT_EQ(ApiRoutes::BodyLimit("PUT", "/api/v2/nowhere"), MiB);
}

}  // namespace
}  // namespace zurid::collect
