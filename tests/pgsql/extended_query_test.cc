// The extended query protocol: statements, portals, executions and the rebuilt texts.
#include <gtest/gtest.h>

#include <thread>

#include "pgsql/handlers.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// | 'P' | int32 len | stmt\0 | query\0 | int16 ntypes=0 |
Bytes Parse(std::string_view name, std::string_view sql) { return msg('P', cat({cstr(name), cstr(sql), be16(0)})); }

struct Value {
  bool null = false;
  std::string text;
};
// | 'B' | int32 len | portal\0 | stmt\0 | int16 nfmt | fmt... | int16 nval | (int32 len, bytes)... | int16 0 |
Bytes Bind(std::string_view portal, std::string_view stmt, std::vector<Value> vals, std::vector<uint16_t> fmts = {}) {
  Bytes b = cat({cstr(portal), cstr(stmt), be16(static_cast<uint16_t>(fmts.size()))});
  for (uint16_t f : fmts) b = cat({b, be16(f)});
  b = cat({b, be16(static_cast<uint16_t>(vals.size()))});
  for (auto& v : vals) b = v.null ? cat({b, be32(0xFFFFFFFF)}) : cat({b, be32(static_cast<uint32_t>(v.text.size())), str(v.text)});
  return msg('B', cat({b, be16(0)}));
}
// | 'E' | int32 len | portal\0 | int32 maxrows |
Bytes Execute(std::string_view portal, uint32_t maxRows = 0) { return msg('E', cat({cstr(portal), be32(maxRows)})); }
Bytes Describe(char kind, std::string_view name) { return msg('D', cat({Bytes{static_cast<uint8_t>(kind)}, cstr(name)})); }
Bytes Close(char kind, std::string_view name) { return msg('C', cat({Bytes{static_cast<uint8_t>(kind)}, cstr(name)})); }
Bytes ParseComplete() { return msg('1', {}); }
Bytes BindComplete() { return msg('2', {}); }
Bytes PortalSuspended() { return msg('s', {}); }
Bytes CloseComplete() { return msg('3', {}); }

void login(Harness& h) {
  h.Client(Startup({{"user", "alice"}, {"database", "sales"}}));
  h.Server(cat({AuthOk(), KeyData(7, 7), Ready()}));
}

// Parse + Sync answered; returns the "prepare" event.
EventPtr prepare(Harness& h, std::string_view name, std::string_view sql) {
  h.Client(cat({Parse(name, sql), Sync()}));
  h.Server(cat({ParseComplete(), Ready()}));
  auto ev = h.Events();
  EXPECT_EQ(ev.size(), 1u);
  return ev.empty() ? nullptr : ev[0];
}

// Bind + Execute + Sync with one row; returns the "execute" event.
EventPtr execute(Harness& h, std::string_view stmt, std::vector<Value> vals, std::vector<uint16_t> fmts = {}) {
  h.Client(cat({Bind("", stmt, std::move(vals), std::move(fmts)), Describe('P', ""), Execute(""), Sync()}));
  h.Server(cat({BindComplete(), RowDesc({"a"}), DataRow("1"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  EXPECT_EQ(ev.size(), 1u);
  return ev.empty() ? nullptr : ev[0];
}

TEST(Extended, PrepareAndExecuteWithRebuiltText) {
  Harness h;
  login(h);
  auto p = prepare(h, "S1", "select * from t where a = $1 and b = $2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Action(), QueryAction::Prepare);
  EXPECT_EQ(p->Verb(), "select");
  EXPECT_EQ(h.st.serverVersion, 7400u);
  auto e = execute(h, "s1", {{false, "5"}, {false, "x"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action(), QueryAction::Execute);
  EXPECT_FALSE(e->TextIsEmpty());
  EXPECT_EQ(e->Text(), "select * from t where a = '5' and b = 'x'");
  EXPECT_EQ(e->QueryID(), p->QueryID());
  EXPECT_EQ(e->Digest(), p->Digest());
  EXPECT_EQ(e->Verb(), "select");
  EXPECT_EQ(e->AffectedRows(), 1u);
  EXPECT_EQ(h.st.preparedStmts.at("s1")->NumParams.load(), 2u);
}

TEST(Extended, RebuildRules) {
  struct Case {
    const char* sql;
    std::vector<Value> vals;
    std::vector<uint16_t> fmts;
    const char* want;
    uint32_t numParamsAfter;
  } cases[] = {
      {"a = $1", {{true, ""}}, {}, "a = ", 1},
      {"a = $1", {{false, ""}}, {}, "a = ", 1},
      {"a = $1", {{false, "O'Brien"}}, {}, "a = 'O'Brien'", 1},
      {"a = $1;", {{false, "1"}}, {}, "a = '1';", 1},
      {"a = $$x$$", {}, {}, "", kNumParamsUnknown},
      {"a = $a", {{false, "1"}}, {}, "", kNumParamsUnknown},
      {"a = $0", {{false, "1"}}, {}, "", kNumParamsUnknown},
      {"a = $2", {{false, "1"}}, {}, "", kNumParamsUnknown},
      {"a = $1$2", {{false, "1"}, {false, "2"}}, {}, "", kNumParamsUnknown},
      {"a = $", {}, {}, "", kNumParamsUnknown},
      {"a = $1", {{false, "1"}}, {1}, "", kNumParamsNeverRebuild},
      {"a = $1", {{false, "1"}}, {0}, "a = '1'", 1},
      {"select 1", {}, {}, "select 1", 0},
  };
  for (auto& c : cases) {
    Harness h;
    login(h);
    prepare(h, "s", c.sql);
    auto e = execute(h, "s", c.vals, c.fmts);
    ASSERT_TRUE(e) << c.sql;
    EXPECT_EQ(e->Text(), c.want) << c.sql;
    EXPECT_EQ(h.st.preparedStmts.at("s")->NumParams.load(), c.numParamsAfter) << c.sql;
  }
}

TEST(Extended, MoreThan32ValuesNeverRebuilt) {
  Harness h;
  login(h);
  std::string sql = "select";
  std::vector<Value> vals;
  for (int i = 1; i <= 33; ++i) sql += fmt::format(" ${}", i), vals.push_back({false, "1"});
  prepare(h, "s", sql);
  EXPECT_EQ(execute(h, "s", vals)->Text(), "");
  EXPECT_EQ(h.st.preparedStmts.at("s")->NumParams.load(), kNumParamsNeverRebuild);
  // Once marked, a later small Bind is not rebuilt either.
  EXPECT_EQ(execute(h, "s", {{false, "1"}})->Text(), "");
}

TEST(Extended, ValueCountChangeAfterFirstRebuild) {
  Harness h;
  login(h);
  prepare(h, "s", "select $1, $2");
  EXPECT_EQ(execute(h, "s", {{false, "a"}, {false, "b"}})->Text(), "select 'a', 'b'");
  EXPECT_EQ(execute(h, "s", {{false, "a"}, {false, "b"}, {false, "c"}})->Text(), "");
  EXPECT_EQ(execute(h, "s", {{false, "c"}, {false, "d"}})->Text(), "select 'c', 'd'");
}

TEST(Extended, FulltextOffGivesEmptyTexts) {
  DecoderSettings s;
  s.captureQueryFulltext = false;
  Harness h(s);
  login(h);
  prepare(h, "s", "select $1");
  EXPECT_EQ(execute(h, "s", {{false, "1"}})->Text(), "");
}

TEST(Extended, NamesIgnoreCaseAndSpaces) {
  Harness h;
  login(h);
  prepare(h, " MyStmt ", "select $1");
  h.Client(cat({Bind("Portal1", "mystmt", {{false, "9"}}), Execute("PORTAL1 "), Sync()}));
  h.Server(cat({BindComplete(), DataRow("9"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '9'");
  h.Client(cat({Close('S', "MYSTMT"), Close('P', "portal1"), Sync()}));
  EXPECT_TRUE(h.st.preparedStmts.empty());
  EXPECT_TRUE(h.st.portals.empty());
}

TEST(Extended, UnknownPortal) {
  Harness h;
  login(h);
  h.Client(cat({Execute("nope"), Sync()}));
  h.Server(cat({Complete("SELECT 0"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "select");  // learned from the tag, as "unknown" is replaced
  EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_EQ(ev[0]->QueryID(), UNKNOWN_PREPSTMT_QUERYID());
}

TEST(Extended, BindOnUnknownStatementIsIgnored) {
  Harness h;
  login(h);
  h.Client(cat({Bind("p", "never", {{false, "1"}}), Sync()}));
  EXPECT_NE(h.st.state, ST_CORRUPTED);
  EXPECT_TRUE(h.st.portals.empty());
}

// One portal executed twice: three rows and a suspension, then the rest.
std::vector<EventPtr> executeSuspendedPortal(Harness& h, std::string_view text, std::vector<Value> vals) {
  login(h);
  prepare(h, "s", text);
  h.Client(cat({Bind("c", "s", std::move(vals)), Execute("c", 3), Flush()}));
  h.Server(cat({BindComplete(), DataRow("1"), DataRow("2"), DataRow("3"), PortalSuspended()}));
  h.Client(cat({Execute("c", 0), Sync()}));
  h.Server(cat({DataRow("4"), Complete("SELECT 7"), Ready()}));
  return h.Events();
}

TEST(Extended, SuspendedPortalMarksLaterExecutionsAsCursor) {
  Harness h;
  auto ev = executeSuspendedPortal(h, "select g from generate_series(1, 10) g", {});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(ev[0]->IsCursorOp());
  EXPECT_EQ(ev[0]->AffectedRows(), 3u);
  EXPECT_TRUE(ev[1]->IsCursorOp());
  EXPECT_EQ(ev[1]->AffectedRows(), 7u);
}

// Two executions of one portal share its late text: built once, on whichever of several
// consumer threads asks first, and the very same text for both events afterwards.
TEST(Extended, PortalTextIsBuiltOnceAcrossThreads) {
  Harness h;
  auto ev = executeSuspendedPortal(h, "select g from generate_series(1, $1) g", {{false, "10"}});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(ev[0]->TextIsEmpty());
  std::vector<std::string_view> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = ev[i % 2]->Text(); });
  for (auto& t : ts) t.join();
  for (std::string_view t : seen) {
    EXPECT_EQ(t.data(), seen[0].data());
    EXPECT_EQ(t, "select g from generate_series(1, '10') g");
  }
  EXPECT_FALSE(ev[1]->TextIsEmpty());
}

TEST(Extended, ErrorAnsweringExecuteSendsAtOnce) {
  Harness h;
  login(h);
  prepare(h, "s", "select 1/$1");
  // Pipeline: two executions before one Sync; the first fails, the server skips the second.
  h.Client(cat({Bind("", "s", {{false, "0"}}), Execute(""), Bind("", "s", {{false, "1"}}), Execute(""), Sync()}));
  h.Server(BindComplete());
  h.Server(Error("ERROR", "22012"));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "22012");
  // The execution keeps the text of the Bind it ran, though the portal was bound again since.
  EXPECT_EQ(ev[0]->Text(), "select 1/'0'");
  // The ErrorResponse handler removes the next pending command too.
  EXPECT_TRUE(h.st.pending.empty());
  h.Server(Ready());
  EXPECT_TRUE(h.Events().empty());
}

TEST(Extended, ParseErrorRecordedAndSentByReadyForQuery) {
  Harness h;
  login(h);
  h.Client(cat({Parse("bad", "selec 1"), Sync()}), At(10));
  h.Server(cat({Error("ERROR", "42601"), Ready()}), At(11));
  // ReadyForQuery sends only commands older than the latest request data: this one waits for
  // the next exchange, whose ParseComplete it takes (it is the oldest pending Parse).
  EXPECT_TRUE(h.Events().empty());
  h.Client(cat({Parse("good", "select 1"), Sync()}), At(20));
  h.Server(cat({ParseComplete(), Ready()}), At(21));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), QueryAction::Prepare);
  EXPECT_EQ(ev[0]->Error(), "42601");
  // The second one leaves at the ReadyForQuery of the next exchange, with no duration.
  h.Client(cat({Execute("x"), Sync()}), At(30));
  h.Server(cat({Complete("SELECT 0"), Ready()}), At(31));
  ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), QueryAction::Prepare);
  EXPECT_EQ(ev[0]->Duration(), util::Duration::zero());
  EXPECT_NE(h.st.state, ST_CORRUPTED);
}

TEST(Extended, SimpleQueryAfterExtendedAndBack) {
  Harness h;
  login(h);
  prepare(h, "", "select $1");
  h.Client(Query("SELECT 1"));
  EXPECT_FALSE(h.st.preparedStmts.contains(""));  // a simple query drops the unnamed statement
  h.Server(cat({Complete("SELECT 1"), Ready()}));
  EXPECT_EQ(h.Events().size(), 1u);
}

TEST(Extended, MalformedBodiesCorrupt) {
  struct Case {
    Bytes bytes;
    const char* err;
  } cases[] = {
      {msg('P', cat({cstr("s"), str("select")})), "EOM"},
      {msg('P', cat({str("noterminator")})), "EOM"},
      {msg('P', cat({cstr("s"), cstr("select 1"), be16(2), be32(23)})), "EOM"},
      {msg('B', cat({cstr("p"), str("stmtnoterm")})), "EOM"},
      {msg('B', cat({cstr(""), cstr("s"), be16(3), be16(0), be16(0)})), "EOM"},
      {msg('E', cat({str("portalnoterm")})), "EOM"},
      {msg('E', cat({cstr("abcd")})), "EOM"},
      {msg('C', cat({Bytes{'X'}, cstr("s")})), "closeType"},
      {msg('C', cat({Bytes{'S'}, cstr("s"), str("x")})), "EOM"},
  };
  for (auto& c : cases) {
    Harness h;
    login(h);
    prepare(h, "s", "select $1");
    h.Client(c.bytes);
    EXPECT_EQ(h.st.state, ST_CORRUPTED) << c.err;
    EXPECT_EQ(h.st.lastError(), c.err);
  }
}

TEST(Extended, LostSyncOnUnexpectedAnswers) {
  Harness h;
  login(h);
  h.Client(Query("SELECT 1"));
  h.Server(ParseComplete());
  EXPECT_EQ(h.st.state, ST_CORRUPTED);
  // ParseComplete switched the connection to the extended protocol: the Query was abandoned.
  EXPECT_EQ(h.st.lastError(), "lost sync: no pending, expected FMSG_Parse");
}

TEST(Extended, CloseStatementKeepsItsPortals) {
  Harness h;
  login(h);
  prepare(h, "s", "select $1");
  h.Client(cat({Bind("p", "s", {{false, "1"}}), Close('S', "s"), Execute("p"), Sync()}));
  h.Server(cat({BindComplete(), CloseComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '1'");
}

TEST(Extended, ByteAtATimeEqualsWholeChunks) {
  auto script = [](Harness& h) {
    login(h);
    h.Client(cat({Parse("s", "select $1, $2"), Bind("", "s", {{false, "a"}, {true, ""}}), Execute(""), Sync()}), At(1));
    h.Server(cat({ParseComplete(), BindComplete(), DataRow("x"), Complete("SELECT 1"), Ready()}), At(2));
    h.Client(cat({Bind("c", "s", {{false, "b"}, {false, "c"}}), Execute("c", 1), Flush()}), At(3));
    h.Server(cat({BindComplete(), DataRow("x"), PortalSuspended()}), At(4));
    h.Client(cat({Execute("c", 0), Sync()}), At(5));
    h.Server(cat({Error("ERROR", "57014"), Ready()}), At(6));
  };
  Harness whole, bytes({}, true);
  script(whole);
  script(bytes);
  auto a = whole.Summaries();
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a, bytes.Summaries());
}

}  // namespace
}  // namespace zurid::pgsql
