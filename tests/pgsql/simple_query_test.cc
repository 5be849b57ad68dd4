// The simple query protocol and the events it produces.
#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "pgsql/handlers.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// Runs the start-up exchange and leaves the session idle. The pid travels in KeyData and comes
// back as the event's ConnectionId, "4242" by default. No event results from the login, so a test
// may count events right after its first statement.
void login(Harness& h, uint32_t pid = 4242) {
  h.Client(Startup({{"user", "alice"}, {"database", "sales"}}));
  h.Server(cat({AuthOk(), KeyData(pid, 7), Ready()}));
}

// One statement: the client's Query at `t0` ms, the server's answer at `t1` ms.
std::vector<EventPtr> run(Harness& h, std::string_view sql, const Bytes& answer, int64_t t0 = 10,
                          int64_t t1 = 25) {
  // The query time becomes the event's start and the answer time its end, so the defaults 10 and
  // 25 give a duration of 15 ms.
  h.Client(Query(sql), At(t0));
  h.Server(answer, At(t1));
  // This empties the queue, so the result holds whatever was queued since the last drain. A test
  // that runs several statements gets each one's events separately.
  return h.Events();
}

// Follows one plain SELECT through to every field of its event. The user and database come from
// the start-up message, the origin from the address of the client stream, and the timestamp from
// the query rather than the answer.
TEST(SimpleQuery, SelectWithRows) {
  Harness h;
  login(h);
  auto ev = run(h, "SELECT a FROM t",
                cat({RowDesc({"a"}), DataRow("1"), DataRow("2"), Complete("SELECT 2"), Ready()}));
  ASSERT_EQ(ev.size(), 1u);
  const QueryEvent& e = *ev[0];
  EXPECT_EQ(e.Action(), QueryAction::Query);
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Text(), "SELECT a FROM t");
  // The two DataRow messages and the tag "SELECT 2" agree here, so this alone doesn't show which
  // one is counted. The next tests separate them.
  EXPECT_EQ(e.AffectedRows(), 2u);
  EXPECT_EQ(e.User(), "alice");
  EXPECT_EQ(e.Database(), "sales");
  EXPECT_EQ(e.Origin(), "10.0.0.1:5555");
  EXPECT_EQ(e.ConnectionId(), "4242");
  EXPECT_EQ(e.Timestamp(), At(10));
  EXPECT_EQ(e.Duration(), std::chrono::milliseconds(15));
  EXPECT_EQ(e.QueryID(), QueryIdOf(e.Digest()));
  EXPECT_EQ(e.Error(), "");
  EXPECT_FALSE(e.IsCursorOp());
  EXPECT_FALSE(e.SlowQueryFlag());
  EXPECT_EQ(h.st.session().serverVersion(), 9000u);  // "SELECT n" only exists from 9.0 on
}

// The affected rows come from the number that ends each command tag, summed over the statements of
// one Query: two "SELECT 1" tags make 2. In "INSERT 0 7" the last number counts, not the first. A
// tag without a number adds nothing, so "DELETE" gives 0, but a bare "COPY" falls back to its two
// 'd' messages. An empty query still yields an event, with an empty verb.
TEST(SimpleQuery, CommandTagRows) {
  struct Case {
    const char* sql;
    Bytes answer;
    uint64_t rows;
    const char* verb;
  } cases[] = {
      {"SELECT 1; SELECT 2", cat({Complete("SELECT 1"), Complete("SELECT 1"), Ready()}), 2, "select"},
      {"INSERT INTO t VALUES (1)", cat({Complete("INSERT 0 1"), Ready()}), 1, "insert"},
      {"INSERT INTO t SELECT * FROM u", cat({Complete("INSERT 0 7"), Ready()}), 7, "insert"},
      {"UPDATE t SET a = 1", cat({Complete("UPDATE 3"), Ready()}), 3, "update"},
      {"DELETE FROM t", cat({Complete("DELETE"), Ready()}), 0, "delete"},
      {"COPY t TO STDOUT",
       cat({msg('H', Bytes{0, 0, 0}), msg('d', str("1\n")), msg('d', str("2\n")), msg('c', {}),
            Complete("COPY"), Ready()}),
       2, "copy"},
      {"CREATE TABLE x (a int)", cat({Complete("CREATE TABLE"), Ready()}), 0, "create"},
      {"BEGIN", cat({Complete("BEGIN"), Ready('T')}), 0, "begin"},
      {"", cat({EmptyQuery(), Ready()}), 0, ""},
  };
  for (auto& c : cases) {
    Harness h;
    login(h);
    auto ev = run(h, c.sql, c.answer);
    ASSERT_EQ(ev.size(), 1u) << c.sql;
    EXPECT_EQ(ev[0]->AffectedRows(), c.rows) << c.sql;
    EXPECT_EQ(ev[0]->Verb(), c.verb) << c.sql;
  }
}

// With no number in the tag, the three DataRow messages supply the count. Such a tag says nothing
// about the server's version, which stays at 0, its value when no version has been learned.
TEST(SimpleQuery, SelectWithoutCountUsesDataRowsAndKeepsVersion) {
  Harness h;
  login(h);
  auto ev = run(h, "SELECT 1", cat({DataRow("1"), DataRow("1"), DataRow("1"), Complete("SELECT"), Ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->AffectedRows(), 3u);
  EXPECT_EQ(h.st.session().serverVersion(), 0u);
}

// A counted SELECT tag overrides an older version already on record: 8400 is raised to 9000. The
// version is set after the login so that it is in place when the tag arrives.
TEST(SimpleQuery, SelectCountUpgradesOldVersion) {
  Harness h;
  login(h);
  h.st.session().setServerVersion(8400);
  run(h, "SELECT 1", cat({Complete("SELECT 3"), Ready()}));
  EXPECT_EQ(h.st.session().serverVersion(), 9000u);
}

// An INSERT tag needs three words, as in "INSERT 0 1", and this one has two, which the error text
// shows as slen=2. The decoder stops in the Corrupted state and the waiting query produces no
// event, even though a Ready follows in the same chunk.
TEST(SimpleQuery, BadInsertTagCorrupts) {
  Harness h;
  login(h);
  auto ev = run(h, "INSERT INTO t VALUES (1)", cat({Complete("INSERT 0"), Ready()}));
  EXPECT_EQ(h.st.state(), DecoderState::Corrupted);
  EXPECT_EQ(h.st.lastError(), "invalid SuccessCallback err EOF [version=0 slen=2 status=INSERT 0]");
  EXPECT_TRUE(ev.empty());
}

// Codes are joined with "_" in the order they arrive, after surrounding blanks are trimmed: "
// 22012 " becomes "22012". Severity decides where an 'E' message counts: a WARNING raises the
// warning count and leaves the error text empty. An 'N' notice changes neither.
TEST(SimpleQuery, ErrorsJoinedInArrivalOrder) {
  struct Case {
    Bytes answer;
    const char* errors;
    uint32_t warnings;
  } cases[] = {
      {cat({Error("ERROR", "42P01"), Ready()}), "42P01", 0},
      {cat({Error("ERROR", "40001"), Error("ERROR", "25P02"), Ready()}), "40001_25P02", 0},
      {cat({Error("WARNING", "01000"), Complete("SELECT 1"), Ready()}), "", 1},
      {cat({Error("ERROR", " 22012 "), Ready('E')}), "22012", 0},
      {cat({msg('N', cat({Bytes{'S'}, cstr("NOTICE"), Bytes{0}})), Complete("DO"), Ready()}), "", 0},
  };
  for (auto& c : cases) {
    Harness h;
    login(h);
    auto ev = run(h, "SELECT 1/0", c.answer);
    ASSERT_EQ(ev.size(), 1u) << c.errors;
    EXPECT_EQ(ev[0]->Error(), c.errors);
    EXPECT_EQ(ev[0]->Warnings(), c.warnings);
  }
}

// Each case breaks one length or terminator rule and expects the exact error text. str() leaves
// out the closing NUL, so the text never ends, while a byte after the NUL is extra data: "SELECT
// 1" takes 9 bytes and the added "x" makes 10. The 1601 columns would fit in 40000 bytes at 19
// bytes each (30419), so there it is the count itself that is refused. The 'V' case is well
// formed, but answers a function call while a Query is waiting.
TEST(SimpleQuery, MalformedBodiesCorrupt) {
  struct Case {
    bool client;
    Bytes bytes;
    const char* err;
  } cases[] = {
      {true, msg('Q', str("SELECT 1")), "unexpected EOM"},
      {true, msg('Q', cat({cstr("SELECT 1"), str("x")})), "extra data"},
      {false, msg('C', str("SELECT 1")), "EOM"},
      {false, msg('C', cat({cstr("SELECT 1"), str("x")})), "extra data: expected len 9, got 10"},
      {false, msg('E', cat({Bytes{'S'}, cstr("ERROR"), Bytes{'C'}, cstr("42P01")})), "unexpected EOM"},
      {false, msg('E', cat({Bytes{'S'}, cstr("ERROR"), Bytes{'C'}, str("42P01")})), "unexpected EOM-C"},
      {false, msg('E', cat({Bytes{'S'}, cstr("ERROR"), Bytes{0}, str("x")})), "extra data"},
      {false, msg('T', be16(2)), "lost sync (cntFields)"},
      {false, msg('T', cat({be16(1601), Bytes(40000, 0)})), "lost sync (cntFields)"},
      {false, msg('T', cat({be16(1), cstr("a"), Bytes(19, 0)})), "lost sync (rowdata)"},
      {false, msg('T', cat({be16(1), str("abcdefghijklmnopqrstuvwxyz")})), "lost sync (rowdata)"},
      {false, msg('A', cat({be32(1), cstr(""), cstr("p")})), "lost sync (channel)"},
      {false, msg('A', cat({be32(1), cstr("jobs"), str("p")})), "lost sync (notification)"},
      {false, msg('V', be32(0)), "lost sync: expected FMSG_FunctionCall and got FMSG_Query"},
  };
  for (auto& c : cases) {
    Harness h;
    login(h);
    // A query is left waiting first, so that a bad server message arrives as the answer to
    // something. For the client cases the bad message is a second request behind it.
    h.Client(Query("SELECT 1"));
    if (c.client)
      h.Client(c.bytes);
    else
      h.Server(c.bytes);
    EXPECT_EQ(h.st.state(), DecoderState::Corrupted) << c.err;
    EXPECT_EQ(h.st.lastError(), c.err);
  }
}

// Queries sent before the first answer (a pipelining client or pooler): each is reported with
// its own answer, whether the answers come together or one by one.
TEST(SimpleQuery, PipelinedQueriesEachGetTheirOwnAnswer) {
  // Both deliveries must pair answers with queries in the same way. In one, a single chunk holds
  // all three Ready messages, so the decoder has to move on to the next waiting command in the
  // middle of a chunk.
  for (bool oneByOne : {false, true}) {
    Harness h;
    login(h);
    // All three queries share one chunk and so one start time, At(10). Nothing may be reported
    // until an answer comes.
    h.Client(cat({Query("SELECT 1"), Query("UPDATE t SET a = 1"), Query("SELECT 3")}), At(10));
    EXPECT_TRUE(h.Events().empty());
    std::vector<Bytes> answers = {cat({DataRow("1"), Complete("SELECT 1"), Ready()}),
                                  cat({Error("ERROR", "23505"), Ready()}),
                                  cat({DataRow("a"), DataRow("b"), Complete("SELECT 2"), Ready()})};
    if (oneByOne) {
      // The answers arrive at 20, 30 and 40 ms.
      for (size_t i = 0; i < answers.size(); i++) h.Server(answers[i], At(20 + 10 * int(i)));
    } else {
      h.Server(cat({answers[0], answers[1], answers[2]}), At(20));
    }
    auto ev = h.Events();
    ASSERT_EQ(ev.size(), 3u) << oneByOne;
    EXPECT_EQ(ev[0]->Text(), "SELECT 1");
    EXPECT_EQ(ev[0]->AffectedRows(), 1u);
    EXPECT_EQ(ev[1]->Text(), "UPDATE t SET a = 1");
    EXPECT_EQ(ev[1]->Error(), "23505");
    EXPECT_EQ(ev[2]->Text(), "SELECT 3");
    EXPECT_EQ(ev[2]->AffectedRows(), 2u);
    // The error 23505 belongs to the second query and must not carry over into the third.
    EXPECT_EQ(ev[2]->Error(), "");
    // The third query started at 10 ms. Its own answer comes at 40 ms when sent one by one, giving
    // 30 ms, and at 20 ms when all come together, giving 10 ms.
    EXPECT_EQ(ev[2]->Duration(), oneByOne ? std::chrono::milliseconds(30) : std::chrono::milliseconds(10));
    EXPECT_TRUE(h.st.commands().empty());
  }
}

// A client that never sees its answers (or whose answers are not captured) cannot make the
// connection hold its queries without bound: beyond the cap the oldest is reported as it
// stands, once per query over it, with one warning.
TEST(SimpleQuery, QueriesWaitingBeyondTheCapReportTheOldest) {
  Harness h;
  login(h);
  // The capture must be in place before the requests are delivered, since the warning is logged
  // while they are being read.
  log::ScopedCapture logs(log::WARN);
  Bytes req;
  // Two queries more than the cap push out numbers 0 and 1 and leave number 2 as the oldest. The
  // number in each text shows which query an event belongs to.
  for (std::size_t i = 0; i < kMaxPendingCommands + 2; ++i) {
    const Bytes q = Query("SELECT " + std::to_string(i));
    req.insert(req.end(), q.begin(), q.end());
  }
  h.Client(req, At(10));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Text(), "SELECT 0");
  EXPECT_EQ(ev[1]->Text(), "SELECT 1");
  EXPECT_EQ(h.st.commands().size(), kMaxPendingCommands);
  EXPECT_EQ(logs.Count("queries wait for an answer"), 1u);
  // The next answer is the oldest waiting query's.
  h.Server(cat({DataRow("2"), Complete("SELECT 1"), Ready()}), At(20));
  ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "SELECT 2");
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
}

// Follows a prepared statement through its life. PREPARE stores an entry under the name "s",
// EXECUTE borrows from that entry, and DEALLOCATE removes it. All three events carry the same
// query id, so they can be grouped together.
TEST(SimpleQuery, PrepareExecuteDeallocate) {
  Harness h;
  login(h);
  auto prep = run(h, "PREPARE s AS SELECT 1 /* app=web */", cat({Complete("PREPARE"), Ready()}));
  ASSERT_EQ(prep.size(), 1u);
  EXPECT_EQ(prep[0]->Action(), QueryAction::Prepare);
  EXPECT_EQ(prep[0]->Verb(), "prepare");
  ASSERT_TRUE((h.st.statements().statement("s") != nullptr));
  EXPECT_EQ(h.st.statements().statement("s")->QueryId, prep[0]->QueryID());

  auto exec = run(h, "EXECUTE s", cat({DataRow("1"), Complete("SELECT 1"), Ready()}));
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0]->Action(), QueryAction::Execute);
  EXPECT_EQ(exec[0]->QueryID(), prep[0]->QueryID());
  EXPECT_EQ(exec[0]->Tags(), prep[0]->Tags());
  // The verb is that of the prepared SELECT, not "execute"; only the action tells that this was an
  // EXECUTE.
  EXPECT_EQ(exec[0]->Verb(), "select");
  EXPECT_EQ(exec[0]->AffectedRows(), 1u);

  auto dealloc = run(h, "DEALLOCATE s", cat({Complete("DEALLOCATE"), Ready()}));
  ASSERT_EQ(dealloc.size(), 1u);
  EXPECT_EQ(dealloc[0]->Action(), QueryAction::Close);
  // The event still has the statement's id although the entry is gone afterwards, so the id has to
  // be taken before the entry is removed.
  EXPECT_EQ(dealloc[0]->QueryID(), prep[0]->QueryID());
  EXPECT_FALSE((h.st.statements().statement("s") != nullptr));
}

// Statements are stored under the name as it looks in the digest: lower case, with digits replaced
// by "?". Stmt1 and stmt2 both become "stmt?", so EXECUTE stmt2 finds the entry made by PREPARE
// Stmt1. The name "other" has no digits and gets an entry of its own, which makes two.
TEST(SimpleQuery, StatementNamesComeFromTheDigest) {
  Harness h;
  login(h);
  run(h, "PREPARE Stmt1 AS SELECT 1", cat({Complete("PREPARE"), Ready()}));
  ASSERT_TRUE((h.st.statements().statement("stmt?") != nullptr));
  auto exec = run(h, "EXECUTE stmt2", cat({Complete("SELECT 1"), Ready()}));
  EXPECT_EQ(exec[0]->QueryID(), h.st.statements().statement("stmt?")->QueryId);
  run(h, "PREPARE other AS SELECT 2", cat({Complete("PREPARE"), Ready()}));
  EXPECT_EQ(h.st.statements().statementCount(), 2u);
  run(h, "DEALLOCATE ALL", cat({Complete("DEALLOCATE ALL"), Ready()}));
  EXPECT_TRUE((h.st.statements().statementCount() == 0));
}

// A notification arrives without any query waiting and is complete by itself, so no Ready is
// needed. Its event is digested as if the statement were "listen jobs", counts one row and has no
// text; the payload isn't kept.
TEST(SimpleQuery, NotificationIsAOneShotEvent) {
  Harness h;
  login(h);
  h.Server(Notification(77, "jobs", "payload-not-kept"), At(30));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  StatementDigest d = DigestStatement("listen jobs", digest::DefaultSettings());
  EXPECT_EQ(ev[0]->Digest(), d.digest);
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf(d.digest));
  EXPECT_EQ(ev[0]->Action(), QueryAction::Execute);
  EXPECT_TRUE(ev[0]->IsCursorOp());
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
}

// A function call carries no SQL, so the digest is built from the oid in the request, and the
// query id is derived from that digest as for other statements. The event comes out once the 'V'
// result and Ready have arrived.
TEST(SimpleQuery, FunctionCall) {
  Harness h;
  login(h);
  // | 'F' | int32 len | int32 oid=1598 | int16 nfmt=0 | int16 nargs=0 | int16 rfmt=0 |
  h.Client(msg('F', cat({be32(1598), be16(0), be16(0), be16(0)})), At(10));
  h.Server(cat({msg('V', cat({be32(4), str("abcd")})), Ready()}), At(11));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "function oid 1598");
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf("function oid 1598"));
  EXPECT_EQ(ev[0]->Verb(), "function");
  EXPECT_EQ(ev[0]->Action(), QueryAction::Query);
}

TEST(SimpleQuery, EndOfResponseStreamSendsEveryPendingQueryInOrder) {
  Harness h;
  login(h);
  h.Client(Query("SELECT 1"), At(10));
  // A second command pending behind the first, as after pipelined requests.
  QueryState qs;
  qs.evt = h.st.newEvent();
  qs.evt->SetText("SELECT 2");
  RunningCommand cmd;
  cmd.command = 'Q';
  // This is the only callback set on the command, and its event is still sent when the stream
  // ends.
  cmd.errorCallback = request_Query_ErrorCallback;
  cmd.setParams(std::move(qs));
  // The queue takes over the command, and with it the event inside, so neither cmd nor qs may be
  // used after this.
  h.st.commands().add(std::move(cmd));
  // A null stream stands for the end of the server's data. No more answers can come, so both
  // waiting queries are reported as they are, oldest first, and the command list is left empty.
  EXPECT_TRUE(h.st.OnResponse(At(20), nullptr));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Text(), "SELECT 1");
  EXPECT_EQ(ev[1]->Text(), "SELECT 2");
  EXPECT_TRUE(h.st.commands().empty());
}

// Clearing the connection reports a query that is still waiting instead of dropping it. The
// Harness constructor also calls OnClear, but with nothing waiting, so that call adds no event.
TEST(SimpleQuery, ClearSendsThePendingQuery) {
  Harness h;
  login(h);
  h.Client(Query("SELECT pg_sleep(10)"), At(10));
  h.st.OnClear();
  EXPECT_EQ(h.Events().size(), 1u);
}

// Turning off the full text removes only the text. The digest is still computed, so the event can
// still be grouped with others of its kind.
TEST(SimpleQuery, FulltextOffKeepsNoText) {
  DecoderSettings s;
  s.captureQueryFulltext = false;
  Harness h(s);
  login(h);
  auto ev = run(h, "SELECT 1", cat({Complete("SELECT 1"), Ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
  EXPECT_EQ(ev[0]->Text(), "");
  EXPECT_FALSE(ev[0]->Digest().empty());
}

// ---------------------------------------------------------------------------------------------
// Event finishing

TEST(Events, DurationNeverNegativeAndSlowIsStrict) {
  DecoderSettings s;
  // The limit is exclusive: 1000 ms is not slow and 1001 ms is. An answer stamped before its
  // query, 5 against 10, gives a duration of 0 rather than -5 ms.
  s.slowQueryTime = std::chrono::seconds(1);
  struct Case {
    int64_t t0, t1;
    int64_t wantMs;
    bool slow;
  } cases[] = {{10, 10, 0, false}, {10, 5, 0, false}, {0, 1000, 1000, false}, {0, 1001, 1001, true}};
  for (auto& c : cases) {
    Harness h(s);
    login(h);
    auto ev = run(h, "SELECT 1", cat({Complete("SELECT 1"), Ready()}), c.t0, c.t1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(c.wantMs));
    EXPECT_EQ(ev[0]->SlowQueryFlag(), c.slow);
  }
}

// Each decoder digests with the settings it was given: two side by side in one process, one
// with the defaults and one with every digest option changed, report the same statement each
// in its own way.
TEST(Events, DigestFollowsTheDecodersOwnSettings) {
  DecoderSettings custom;
  auto made = digest::Settings::Make(40, ":,", {"tab_"}, {"app"});
  // Make may return no value, so this must hold before made is dereferenced below.
  ASSERT_TRUE(made.has_value());
  custom.digest = std::make_shared<const digest::Settings>(std::move(*made));
  // Both decoders are alive at the same time, so a digest option kept in shared global state would
  // show up in the wrong one.
  Harness mine(custom), plain;
  login(mine);
  login(plain);
  const std::string_view sql = "/* app:w,b:y */ SELECT a FROM Tab_x WHERE id = 1";
  auto ev = run(mine, sql, cat({Complete("SELECT 1"), Ready()}));
  auto def = run(plain, sql, cat({Complete("SELECT 1"), Ready()}));
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(def.size(), 1u);
  // The custom settings show in three places: the name after "tab_" is folded to "?", the digest
  // ends at "where", and of the two tags app:w and b:y only b:y is left. With the defaults, the
  // same comment yields no tags and the condition is kept as id=?.
  EXPECT_EQ(ev[0]->Digest(), "select a from tab_? where");
  EXPECT_EQ(ev[0]->Tags(), (std::vector<Tag>{{"b", "y"}}));
  EXPECT_EQ(def[0]->Digest(), "select a from tab_x where id=?");
  EXPECT_TRUE(def[0]->Tags().empty());
}

TEST(Events, ConnectionIdTag) {
  {
    DecoderSettings s;
    s.tagWithConnIdLevel = 1;
    Harness h(s);
    h.Client(Startup({{"user", "a"}}));
    h.Server(cat({AuthOk(), Ready()}));  // no BackendKeyData
    auto ev = run(h, "SELECT 1", cat({Complete("SELECT 1"), Ready()}));
    ASSERT_EQ(ev.size(), 1u);
    // At level 1 the tag falls back to "0" when the server sent no KeyData, while ConnectionId
    // stays empty.
    EXPECT_EQ(ev[0]->Tags(), (std::vector<Tag>{{"CID", "0"}}));
    EXPECT_EQ(ev[0]->ConnectionId(), "");
  }
  {
    DecoderSettings s;
    s.tagWithConnIdLevel = 2;
    Harness h(s);
    login(h, 99);
    auto ev = run(h, "SELECT 1", cat({Complete("SELECT 1"), Ready()}), 10, 20);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0]->Tags().size(), 1u);
    // pid, origin, connection start in seconds, event start in nanoseconds; scrubbed.
    EXPECT_EQ(ev[0]->Tags()[0].Value, "99_10_0_0_1_5555_1700000000_1700000000010000000");
  }
}

// ---------------------------------------------------------------------------------------------
// Delivery one byte at a time gives the same events as delivery in chunks.

void script(Harness& h) {
  h.Client(Startup({{"user", "alice"}, {"database", "sales"}}), At(1));
  h.Server(AuthMD5(), At(2));
  h.Client(Password("pw"), At(3));
  h.Server(cat({AuthOk(), ParamStatus("server_version", "9.6.3"), KeyData(31, 1), Ready()}), At(4));
  h.Client(Query("SELECT a FROM t WHERE b = 'x'"), At(10));
  h.Server(cat({RowDesc({"a", "b"}), DataRow("1"), DataRow("2"), Complete("SELECT 2"), Ready()}), At(12));
  h.Client(Query("INSERT INTO t VALUES (1); UPDATE t SET a = 2"), At(20));
  h.Server(cat({Complete("INSERT 0 1"), Complete("UPDATE 4"), Ready()}), At(23));
  h.Client(Query("SELECT * FROM missing"), At(30));
  h.Server(cat({Error("ERROR", "42P01"), Ready()}), At(31));
  h.Client(Query("PREPARE q AS SELECT 1"), At(40));
  h.Server(cat({Complete("PREPARE"), Ready()}), At(41));
  h.Client(Query("EXECUTE q"), At(50));
  // The notification comes between the command's tag and its Ready, while EXECUTE is still
  // running. It gets an event of its own and must not disturb the running one.
  h.Server(cat({DataRow("1"), Complete("SELECT 1"), Notification(5, "jobs", "x"), Ready()}), At(52));
  h.Client(Query("SELECT pending"), At(60));
  // The last query never gets an answer; ending the server stream is what makes it report.
  h.st.OnResponse(At(61), nullptr);
}

TEST(Delivery, ByteAtATimeEqualsWholeChunks) {
  Harness whole, bytes({}, true);
  script(whole);
  script(bytes);
  auto a = whole.Summaries();
  auto b = bytes.Summaries();
  // Five answered queries (the INSERT and UPDATE share one Query and so one event), the
  // notification, and the query left waiting make 7. Checking the count first keeps two empty
  // lists from passing as equal.
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole.st.state(), bytes.st.state());
}

TEST(Delivery, DebugLoggingDoesNotChangeEvents) {
  Harness quiet;
  script(quiet);
  // The quiet run is finished before capturing starts, so only the second run is logged at debug
  // level. It gets its input byte by byte, which makes the decoder run out of data inside messages
  // and log the "EOF. Ofs=" lines.
  log::ScopedCapture cap(log::DEBUG);
  Harness loud({}, true);
  script(loud);
  EXPECT_EQ(quiet.Summaries(), loud.Summaries());
  EXPECT_TRUE(cap.Contains("EOF. Ofs="));
  EXPECT_TRUE(cap.Contains("SENDING EVT"));
  // The script logs in with the password "pw", which must not turn up in the debug log. The search
  // includes a closing quote, so it looks for the password as the end of a quoted string.
  EXPECT_FALSE(cap.Contains("pw\""));
}

}  // namespace
}  // namespace zurid::pgsql
