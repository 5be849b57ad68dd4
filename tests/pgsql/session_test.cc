// Start-up, authentication, SSL and the state machine.
#include <gtest/gtest.h>

#include "log/log.h"
#include "pgsql/handlers.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// | int32 len=8 | int32 80877103 |
const Bytes kSSLRequest = {0x00, 0x00, 0x00, 0x08, 0x04, 0xd2, 0x16, 0x2f};
// | int32 len=16 | int32 80877102 | int32 pid=4242 | int32 secret |
const Bytes kCancelRequest = {0, 0, 0, 16, 0x04, 0xd2, 0x16, 0x2e, 0, 0, 0x10, 0x92, 0xde, 0xad, 0xbe, 0xef};

// Takes a harness through a whole plain-text login, up to ReadyForQuery. Afterwards the session
// has its user and database and no command is pending, so a test can count commands and events
// from zero.
void login(Harness& h, std::string_view user = "alice", std::string_view db = "sales") {
  h.Client(Startup({{"user", user}, {"database", db}, {"application_name", "x"}}));
  h.Server(cat({AuthOk(), ParamStatus("server_version", "15.4"), KeyData(4242, 7), Ready()}));
}

// The names travel with the pending startup command and reach the session only when
// AuthenticationOk arrives. No SSLRequest is sent here, yet ssl() ends as Refused: a login in
// plain text settles the question too.
TEST(Session, StartupSetsUserAndDatabaseAtAuthenticationOk) {
  Harness h;
  h.Client(Startup({{"user", "alice"}, {"database", "sales"}, {"application_name", "x"}}));
  EXPECT_EQ(h.st.session().user(), "unknown_user");  // not before the server accepts the login
  ASSERT_EQ(h.st.commands().size(), 1u);
  h.Server(cat({AuthOk(), KeyData(4242, 7), Ready()}));
  EXPECT_EQ(h.st.session().user(), "alice");
  EXPECT_EQ(h.st.session().database(), "sales");
  EXPECT_EQ(h.st.session().backendPid(), 4242u);
  EXPECT_EQ(h.st.session().ssl(), SslState::Refused);
  EXPECT_TRUE(h.st.commands().empty());
  EXPECT_TRUE(h.Events().empty());
}

TEST(Session, MissingDatabaseIsTheUser) {
  Harness h;
  h.Client(Startup({{"user", "alice"}}));
  h.Server(cat({AuthOk(), Ready()}));
  EXPECT_EQ(h.st.session().database(), "alice");
}

// The password request does not finish the startup command; it stays at the front of the queue and
// records the method, so the later AuthenticationOk can log method, user and database together.
// The password itself must not reach the log, even at DEBUG.
TEST(Session, MD5RoundRecordedThenOk) {
  Harness h;
  log::ScopedCapture cap(log::DEBUG);
  h.Client(Startup({{"user", "bob"}, {"database", "d"}}));
  h.Server(AuthMD5());
  ASSERT_EQ(h.st.commands().size(), 1u);
  EXPECT_EQ(h.st.commands().front().startup()->authMethod, "MD5");
  h.Client(Password("md5secretdigest"));
  h.Server(cat({AuthOk(), Ready()}));
  EXPECT_EQ(h.st.session().user(), "bob");
  EXPECT_TRUE(cap.Contains("{10.0.0.1:5555} RSP AUTH[MD5] REQUEST OK user=bob db=d"));
  EXPECT_FALSE(cap.Contains("md5secretdigest"));
  // Every decoder line starts with the origin in braces.
  for (const std::string& l : cap.Lines()) EXPECT_NE(l.find("{10.0.0.1:5555}"), std::string::npos) << l;
}

// The error removes the pending startup command without copying its names to the session. A
// rejected login is a normal outcome, not a decoding fault, so the state must not be Corrupted.
TEST(Session, LoginRejectedGivesNoEvent) {
  Harness h;
  h.Client(Startup({{"user", "mallory"}, {"database", "d"}}));
  h.Server(AuthMD5());
  h.Client(Password("wrong"));
  h.Server(Error("FATAL", "28P01", "password authentication failed"));
  EXPECT_TRUE(h.st.commands().empty());
  EXPECT_EQ(h.st.session().user(), "unknown_user");
  EXPECT_NE(h.st.state(), DecoderState::Corrupted);
  // Neither a response call without data nor the end of the connection may turn the rejected login
  // into a late event.
  h.st.OnResponse(At(5), nullptr);
  h.st.OnClear();
  EXPECT_TRUE(h.Events().empty());
}

// With no startup command pending there are no names to take over, so AuthenticationOk leaves the
// placeholders as they are.
TEST(Session, AuthenticationOkWithoutStartup) {
  Harness h;
  h.Client(Query("SELECT 1"));  // joined mid-stream
  h.Server(AuthOk());
  EXPECT_EQ(h.st.session().user(), "unknown_user");
  EXPECT_EQ(h.st.session().database(), "unknown_database");
}

// Once encrypted, both directions are swallowed: the calls return true and no events come out,
// even for bytes that look like a plain query and its answer. OnReset keeps this state because the
// connection is still the same; OnClear ends it and forgets the SSL answer.
TEST(Session, SSLAcceptedIgnoresEverythingUntilClear) {
  Harness h;
  h.Client(kSSLRequest);
  EXPECT_EQ(h.st.session().ssl(), SslState::Requested);
  EXPECT_TRUE(h.Server(Bytes{'S'}));
  EXPECT_EQ(h.st.session().ssl(), SslState::Accepted);
  EXPECT_EQ(h.st.state(), DecoderState::Encrypted);
  EXPECT_TRUE(h.Client(Query("SELECT 1")));
  EXPECT_TRUE(h.Server(cat({Complete("SELECT 1"), Ready()})));
  h.st.OnReset();
  EXPECT_EQ(h.st.state(), DecoderState::Encrypted);  // survives a reset
  EXPECT_TRUE(h.Events().empty());
  h.st.OnClear();
  EXPECT_EQ(h.st.state(), DecoderState::Init);
  EXPECT_EQ(h.st.session().ssl(), SslState::Unknown);
}

TEST(Session, SSLRefusedGoesOnInTheSameChunk) {
  Harness h;
  h.Client(kSSLRequest);
  // A lone 'N' refuses SSL; the session goes on in plain text.
  h.Server(Bytes{'N'});
  EXPECT_EQ(h.st.session().ssl(), SslState::Refused);
  EXPECT_NE(h.st.state(), DecoderState::Corrupted);
  login(h);
  h.Client(Query("SELECT 1"));
  h.Server(cat({Complete("SELECT 1"), Ready()}));
  // Only the statement counts; the login before it adds no event.
  EXPECT_EQ(h.Events().size(), 1u);
}

TEST(Session, TlsRecordMarksEncrypted) {
  Harness h;
  h.Client(Query("SELECT 1"));
  // 0x17 0x03 0x03 is the start of a TLS application data record. It announces 0x20 = 32 bytes but
  // only three follow, so the header alone must be enough, and no SSLRequest has to come first.
  h.Server(Bytes{0x17, 0x03, 0x03, 0x00, 0x20, 1, 2, 3});
  EXPECT_EQ(h.st.state(), DecoderState::Encrypted);
}

// The process id may be logged, 0x1092 being 4242, but the secret after it may not. It is searched
// for in lower and upper case hex and in decimal, so a change of log format does not hide a leak.
TEST(Session, CancelRequestChangesNothingAndHidesTheKey) {
  log::ScopedCapture cap(log::DEBUG);
  Harness h;
  h.Client(kCancelRequest);
  EXPECT_NE(h.st.state(), DecoderState::Corrupted);
  EXPECT_TRUE(h.st.commands().empty());
  EXPECT_TRUE(cap.Contains("4242"));
  for (const std::string& l : cap.Lines()) {
    EXPECT_EQ(l.find("deadbeef"), std::string::npos) << l;
    EXPECT_EQ(l.find("DEADBEEF"), std::string::npos) << l;
    EXPECT_EQ(l.find("3735928559"), std::string::npos) << l;
  }
}

// Each body breaks one rule: no zero byte after the last pair, a name without a value, no user,
// and a CancelRequest with four bytes after its code where process id and secret take eight.
// 196608 is 3 << 16, protocol version 3.0.
TEST(Session, MalformedStartupCorrupts) {
  struct Case {
    Bytes body;
    const char* err;
  } cases[] = {
      {untyped(cat({be32(196608), cstr("user"), cstr("alice")})),
       "StartupMessage invalid params: len or terminators"},
      {untyped(cat({be32(196608), cstr("user"), cstr("alice"), cstr("x"), Bytes{0}})),
       "StartupMessage invalid params: odd"},
      {untyped(cat({be32(196608), cstr("database"), cstr("d"), Bytes{0}})),
       "REQ StartupMessage invalid params: no user"},
      {untyped(cat({be32(80877102), be32(1)})), "CancelRequest invalid len"},
  };
  for (auto& c : cases) {
    Harness h;
    h.Client(c.body);
    EXPECT_EQ(h.st.state(), DecoderState::Corrupted) << c.err;
    EXPECT_EQ(h.st.lastError(), c.err);
  }
}

// The number is major * 1000 + minor * 100 + patch, so 9.4.5 gives 9000 + 400 + 5 = 9405. In
// 9.6.123 the patch adds nothing, as 123 would spill into the minor digit.
TEST(Session, ServerVersionParsing) {
  struct Case {
    const char* text;
    uint32_t start, want;
  } cases[] = {
      {"9.4.5", 0, 9405},      {"9.5beta1", 0, 9500}, {"8.4", 0, 8400},  {"10.1", 0, 10100},
      {"9.6.123", 0, 9600},    {"5.1", 7000, 7000},   {"9", 7000, 7000}, {"15.4 (Debian 15.4-1)", 0, 15404},
      {"1.2.3.4", 7000, 7000},
  };
  for (auto& c : cases) {
    Harness h;
    // Rows that start from 7000 expect it back: a text that is not accepted must leave the earlier
    // version in place.
    h.st.session().setServerVersion(c.start);
    h.st.session().plainSession();
    h.Client(Query("SELECT 1"));
    h.Server(ParamStatus("server_version", c.text));
    EXPECT_EQ(h.st.session().serverVersion(), c.want) << c.text;
  }
}

TEST(Session, BadParameterStatusCorrupts) {
  Harness h;
  login(h);
  h.Client(Query("SET x = 1"));
  // The value has no closing zero, so reading it runs into the end of the message.
  h.Server(msg('S', cat({cstr("name"), str("novalue")})));
  EXPECT_EQ(h.st.state(), DecoderState::Corrupted);
  EXPECT_EQ(h.st.lastError(), "unexpected EOM");
}

// Terminate works like the end of the connection: state, session and origin are all cleared
// without a call to OnClear.
TEST(Session, TerminateClearsTheConnection) {
  Harness h;
  login(h);
  h.Client(Terminate());
  EXPECT_EQ(h.st.state(), DecoderState::Init);
  EXPECT_EQ(h.st.session().user(), "unknown_user");
  EXPECT_EQ(h.st.origin(), "");
}

TEST(StateMachine, BadLengthsCorrupt) {
  struct Case {
    const char* name;
    bool client;
    Bytes bytes;
    const char* err;
  } cases[] = {
      {"ReadyForQuery2", false, msg('Z', Bytes{'I', 'I'}),
       "invalid payload len for [BMSG_ReadyForQuery], expected 1..1 and is 2"},
      {"ReadyForQuery0", false, msg('Z', {}),
       "invalid payload len for [BMSG_ReadyForQuery], expected 1..1 and is 0"},
      {"Sync1", true, msg('S', Bytes{0}), "invalid payload len for [FMSG_Sync], expected 0..-1 and is 1"},
      {"BackendKeyData4", false, msg('K', be32(1)),
       "invalid payload len for [BMSG_BackendKeyData], expected 8..8 and is 4"},
      {"len3", true, Bytes{'Q', 0, 0, 0, 3}, "Invalid length for msgtype"},
      {"len24MiB", false, cat({Bytes{'C'}, be32(25165824)}), "Invalid length for msgtype"},
      // Rows and statements may be longer (they are read through), up to the server's limit.
      {"len1GiB", false, cat({Bytes{'D'}, be32(0x40000000)}), "Invalid length for msgtype"},
  };
  for (auto& c : cases) {
    Harness h;
    // Leaves one command pending, so the check of commands() below can tell the two kinds of fault
    // apart.
    login(h);
    h.Client(Query("SELECT 1"));
    if (c.client)
      EXPECT_TRUE(h.Client(c.bytes)) << c.name;
    else
      EXPECT_TRUE(h.Server(c.bytes)) << c.name;
    EXPECT_EQ(h.st.state(), DecoderState::Corrupted) << c.name;
    EXPECT_EQ(h.st.lastError(), c.err) << c.name;
    // A body-length fault drops the pending commands; a framing fault leaves them.
    EXPECT_EQ(h.st.commands().empty(), std::string_view(c.err).starts_with("invalid payload")) << c.name;
    // Ignored until the next reset.
    EXPECT_TRUE(h.Server(cat({Complete("SELECT 1"), Ready()}))) << c.name;
    // The answer just sent would otherwise have completed the pending query and produced an event.
    EXPECT_TRUE(h.Events().empty()) << c.name;
    h.st.OnReset();
    EXPECT_EQ(h.st.state(), DecoderState::Reset);
  }
}

// The cut after 6 bytes leaves the header and one body byte in the first chunk. Client returns
// false to ask for more, and the chunk is kept so that the message can be read again from its type
// byte.
TEST(StateMachine, SplitQueryResumes) {
  Harness h;
  login(h);
  Bytes q = Query("SELECT 42");
  Bytes first(q.begin(), q.begin() + 6), second(q.begin() + 6, q.end());
  EXPECT_FALSE(h.Client(first));
  EXPECT_EQ(h.st.state(), DecoderState::RequestProcessing);
  EXPECT_EQ(h.st.requestOffset(), (StreamOffset{0, 0}));  // the 'Q' is at the start of the kept data
  EXPECT_EQ(h.req.Packets(), 1u);
  // Response data while the request is incomplete is ignored.
  EXPECT_TRUE(h.st.OnResponse(At(1), nullptr));
  EXPECT_TRUE(h.Client(second));
  ASSERT_EQ(h.st.commands().size(), 1u);
  EXPECT_EQ(h.st.commands().front().query()->evt->Text(), "SELECT 42");
}

// Each query takes 1 + 4 + 9 = 14 bytes, so the first chunk holds 25 of 28: one whole query and
// part of the next. The resume point has to move to 14, or the first query would be decoded twice
// and the count below would be 3.
TEST(StateMachine, ResumeAfterCompleteMessageInSameChunk) {
  Harness h;
  login(h);
  Bytes two = cat({Query("SELECT 1"), Query("SELECT 2")});
  Bytes first(two.begin(), two.end() - 3), rest(two.end() - 3, two.end());
  EXPECT_FALSE(h.Client(first));
  EXPECT_EQ(h.st.requestOffset(), (StreamOffset{0, 14}));
  // Server bytes while the request is incomplete are ignored and keep the resume point.
  EXPECT_TRUE(h.st.OnResponse(At(1), nullptr));
  EXPECT_EQ(h.st.requestOffset(), (StreamOffset{0, 14}));
  EXPECT_TRUE(h.Client(rest));
  EXPECT_TRUE(h.Events().empty());  // both wait for their answers
  ASSERT_EQ(h.st.commands().size(), 2u);
  EXPECT_EQ(h.st.commands().back().query()->evt->Text(), "SELECT 2");
}

// An unknown type is passed over by its length, here 5 for four letters and a zero, so the query
// behind it in the same chunk is still decoded.
TEST(StateMachine, UnknownMessageSkipped) {
  log::ScopedCapture cap(log::INFO);
  Harness h;
  login(h);
  h.Client(cat({msg('x', cstr("what")), Query("SELECT 1")}));
  EXPECT_TRUE(cap.Contains("{10.0.0.1:5555} Request[0] : UNHANDLED msgType=x payloadLen=5"));
  EXPECT_EQ(h.st.commands().size(), 1u);
}

}  // namespace
}  // namespace zurid::pgsql
