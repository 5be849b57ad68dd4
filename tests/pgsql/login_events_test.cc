// Logins that did not succeed, as the decoder reports them to the login events queue.
#include "pgsql/login_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "pgsql/handler.h"
#include "tcp/bindings.h"
#include "tcp/sniffer.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// One login-event queue per test, handed to every decoder the test makes.
class LoginEventsTest : public ::testing::Test {
 public:
  std::vector<LoginEvent> Drain() {
    std::vector<LoginEvent> out;
    while (auto e = logins.Queue().try_recv()) out.push_back(*e);
    return out;
  }
  DecoderSettings Reporting() { return DecoderSettings{.loginEvents = &logins}; }

  LoginEvents logins;
};

TEST(LoginEventClass, ByCodeAndMessage) {
  struct Case {
    std::string_view code, message;
    LoginEvent want;
  } cases[] = {
      {"28P01", "password authentication failed for user \"bob\"", kLoginFailed},
      {"28000", "role \"nobody\" does not exist", kLoginFailed},
      {"28000", "role \"bob\" is not permitted to log in", kLoginFailed},
      {"28000", "no pg_hba.conf entry for host \"10.1.1.1\", user \"bob\", database \"d\", no encryption",
       kLoginBlocked},
      {"28000", "pg_hba.conf rejects connection for host \"10.1.1.1\", user \"bob\"", kLoginBlocked},
      {"53300", "sorry, too many clients already", kLoginBlocked},
      {"3D000", "database \"nodb\" does not exist", kLoginOther},
      {"57P03", "the database system is starting up", kLoginOther},
      {"", "", kLoginOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyLoginError(c.code, c.message), c.want) << c.code << " " << c.message;
}

TEST_F(LoginEventsTest, EachUnsuccessfulLoginIsReportedOnce) {
  struct Case {
    const char* name;
    std::vector<Bytes> server;  // answers, one turn each, after the StartupMessage; then the end
    std::vector<LoginEvent> want;
  } cases[] = {
      {"wrong password", {AuthMD5(), Error("FATAL", "28P01")}, {kLoginFailed}},
      {"unknown database after AuthenticationOk", {cat({AuthOk(), Error("FATAL", "3D000")})}, {kLoginOther}},
      {"too many clients", {cat({AuthOk(), Error("FATAL", "53300")})}, {kLoginBlocked}},
      {"hang-up at the password request", {AuthMD5()}, {kLoginAbandoned}},
      {"hang-up before any answer", {}, {kLoginAbandoned}},
      {"successful login, then a closed session", {cat({AuthOk(), Ready()})}, {}},
      {"errors after the login are statements' errors",
       {cat({AuthOk(), Ready(), Error("FATAL", "28P01")})},
       {}},
  };
  for (const Case& c : cases) {
    Harness h(Reporting());
    h.Client(Startup({{"user", "bob"}, {"database", "d"}}));
    for (const Bytes& b : c.server) h.Server(b);
    h.st.OnClear();
    h.st.OnClear();  // a second end changes nothing
    EXPECT_EQ(Drain(), c.want) << c.name;
  }
}

TEST_F(LoginEventsTest, NothingWithoutAStartupMessageOrOnceTheStreamIsUnreadable) {
  Harness joined(Reporting());  // joined mid-stream: the server's side of an earlier login
  joined.Server(cat({AuthOk(), Error("FATAL", "3D000")}));
  joined.st.OnClear();

  Harness corrupt(Reporting());
  corrupt.Client(Startup({{"user", "bob"}}));
  corrupt.Server(Bytes{'R', 0, 0, 0, 2});  // a length below its own size
  ASSERT_EQ(corrupt.st.state(), DecoderState::Corrupted);
  corrupt.st.OnClear();
  EXPECT_TRUE(Drain().empty());
}

TEST_F(LoginEventsTest, AFullQueueDropsAndCountsWithoutWaiting) {
  for (std::size_t i = 0; i < kLoginEventsCapacity; ++i) ASSERT_TRUE(logins.Send(kLoginFailed));
  Harness h(Reporting());
  h.Client(Startup({{"user", "bob"}}));
  h.Server(Error("FATAL", "28P01"));  // returns although nobody reads the queue
  EXPECT_EQ(logins.Dropped(), 1u);
  EXPECT_EQ(logins.Queue().size(), kLoginEventsCapacity);

  // Closed at shutdown: sends go nowhere and are not drops.
  logins.Queue().close();
  EXPECT_FALSE(logins.Send(kLoginOther));
  EXPECT_EQ(logins.Dropped(), 1u);

  // A decoder given no queue reports nothing, and does not fail.
  Harness quiet;
  quiet.Client(Startup({{"user", "bob"}}));
  EXPECT_TRUE(quiet.Server(Error("FATAL", "28P01")));
}

// The login outcomes the decoder reports over a capture file.
std::map<LoginEvent, int> loginOutcomes(LoginEventsTest& t, const std::filesystem::path& file,
                                        const std::string& binding) {
  EventQueue events(kEventQueueCapacity);
  tcp::SnifferOptions opts;
  auto sniffer = tcp::NewTcpDumpSniffer(
      file.string(), binding, opts, nullptr,
      NewHandlerFactory(&events, std::make_shared<const DecoderSettings>(t.Reporting())));
  EXPECT_TRUE(sniffer) << sniffer.error().msg;
  if (!sniffer) return {};
  std::jthread drain([&] {
    while (events.recv()) {
    }
  });
  (*sniffer)->Run(100);
  sniffer->reset();
  events.close();
  std::map<LoginEvent, int> counts;
  for (LoginEvent e : t.Drain()) ++counts[e];
  return counts;
}

// The reference capture of rejected logins: two wrong passwords (md5 and SCRAM) and an unknown
// role fail; an unknown database is other; a client hanging up at the password request
// abandoned its login; the TLS sessions and the successful logins report nothing.
TEST_F(LoginEventsTest, ReferenceCaptureOfRejectedLogins) {
  const std::filesystem::path file = std::filesystem::path(ZURID_FIXTURES_DIR) / "auth.pcap";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "reference captures not present";
  EXPECT_EQ(loginOutcomes(*this, file, "127.0.0.1:55432"),
            (std::map<LoginEvent, int>{{kLoginFailed, 3}, {kLoginOther, 1}, {kLoginAbandoned, 1}}));
}

// psql asked for a password twice: each time it hung up at the server's request and connected
// again once the person typed one; the second password was wrong. Two abandoned, one failed.
TEST_F(LoginEventsTest, PsqlHangingUpAtThePasswordPrompt) {
  const std::filesystem::path file =
      std::filesystem::path(ZURID_SOURCE_DIR) / "testdata/pgsql/drivers/psql_password_prompt.pcap";
  EXPECT_EQ(loginOutcomes(*this, file, "127.0.0.1:58432"),
            (std::map<LoginEvent, int>{{kLoginFailed, 1}, {kLoginAbandoned, 2}}));
}

}  // namespace
}  // namespace zurid::pgsql
