// The extended query protocol: statements, portals, executions and the rebuilt texts.
#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "pgsql/decoder_stats.h"
#include "pgsql/handlers.h"
#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

// | 'P' | int32 len | stmt\0 | query\0 | int16 ntypes=0 |
Bytes Parse(std::string_view name, std::string_view sql) {
  return msg('P', cat({cstr(name), cstr(sql), be16(0)}));
}

// One parameter value of a Bind. With null set the text is ignored: Bind writes the length -1 and
// no bytes, while {false, ""} gives the length 0, so NULL and the empty string stay distinct on
// the wire.
struct Value {
  bool null = false;
  std::string text;
};
// | 'B' | int32 len | portal\0 | stmt\0 | int16 nfmt | fmt... | int16 nval | (int32 len, bytes)... | int16 0
// |
Bytes Bind(std::string_view portal, std::string_view stmt, std::vector<Value> vals,
           std::vector<uint16_t> fmts = {}) {
  // The count goes first even when fmts is empty; a count of 0 means text format for every value,
  // while {1} marks the values as binary.
  Bytes b = cat({cstr(portal), cstr(stmt), be16(static_cast<uint16_t>(fmts.size()))});
  for (uint16_t f : fmts) b = cat({b, be16(f)});
  b = cat({b, be16(static_cast<uint16_t>(vals.size()))});
  for (auto& v : vals)
    b = v.null ? cat({b, be32(0xFFFFFFFF)})
               : cat({b, be32(static_cast<uint32_t>(v.text.size())), str(v.text)});
  return msg('B', cat({b, be16(0)}));
}
// | 'E' | int32 len | portal\0 | int32 maxrows |
Bytes Execute(std::string_view portal, uint32_t maxRows = 0) {
  return msg('E', cat({cstr(portal), be32(maxRows)}));
}
// kind is 'S' for a prepared statement or 'P' for a portal, in Describe and Close alike. The two
// have separate name spaces, so this byte decides where the name is looked up.
Bytes Describe(char kind, std::string_view name) {
  return msg('D', cat({Bytes{static_cast<uint8_t>(kind)}, cstr(name)}));
}
Bytes Close(char kind, std::string_view name) {
  return msg('C', cat({Bytes{static_cast<uint8_t>(kind)}, cstr(name)}));
}
// These answers have no body. They name no request either, so the decoder can pair them with
// requests only by their order.
Bytes ParseComplete() { return msg('1', {}); }
Bytes BindComplete() { return msg('2', {}); }
Bytes PortalSuspended() { return msg('s', {}); }
Bytes CloseComplete() { return msg('3', {}); }
Bytes NoData() { return msg('n', {}); }

// Takes a new harness through startup to its first ReadyForQuery. It leaves no event behind, which
// the exact event counts in the helpers and tests below rely on.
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
EventPtr execute(Harness& h, std::string_view stmt, std::vector<Value> vals,
                 std::vector<uint16_t> fmts = {}) {
  // The order of requests fixes the order of answers: BindComplete for the Bind, RowDesc for the
  // Describe, DataRow and the tag for the Execute, Ready for the Sync. The portal is unnamed, so
  // each call replaces the one before it.
  h.Client(cat({Bind("", stmt, std::move(vals), std::move(fmts)), Describe('P', ""), Execute(""), Sync()}));
  h.Server(cat({BindComplete(), RowDesc({"a"}), DataRow("1"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  EXPECT_EQ(ev.size(), 1u);
  return ev.empty() ? nullptr : ev[0];
}

// The event of an execution carries the statement's identity along with the bound values: id and
// digest match the prepare, while the text has '5' and 'x' in place of $1 and $2. The statement is
// prepared as "S1" and run as "s1", so the lookup must ignore case.
TEST(Extended, PrepareAndExecuteWithRebuiltText) {
  Harness h;
  login(h);
  auto p = prepare(h, "S1", "select * from t where a = $1 and b = $2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Action(), QueryAction::Prepare);
  EXPECT_EQ(p->Verb(), "select");
  EXPECT_EQ(h.st.session().serverVersion(), 7400u);
  auto e = execute(h, "s1", {{false, "5"}, {false, "x"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action(), QueryAction::Execute);
  EXPECT_FALSE(e->TextIsEmpty());
  EXPECT_EQ(e->Text(), "select * from t where a = '5' and b = 'x'");
  EXPECT_EQ(e->QueryID(), p->QueryID());
  EXPECT_EQ(e->Digest(), p->Digest());
  EXPECT_EQ(e->Verb(), "select");
  EXPECT_EQ(e->AffectedRows(), 1u);
  EXPECT_EQ(h.st.statements().statement("s1")->NumParams.load(), 2u);
}

// Rules for putting values into a statement text. A value goes in between single quotes, but a
// NULL and an empty string both leave nothing, so "a = $1" becomes "a = ". A '$' that is not
// followed by a number from 1 up to the count of values ($$, $a, $0, a lone $, $2 with one value)
// gives up the whole text instead of a half-filled one, and so do two placeholders with nothing
// between them. A text without placeholders comes through unchanged.
TEST(Extended, RebuildRules) {
  struct Case {
    const char* sql;
    std::vector<Value> vals;
    std::vector<uint16_t> fmts;
    const char* want;
    // What the statement remembers after the execution: the parameter count when a text was
    // rebuilt, kNumParamsUnknown when the placeholders could not be filled, kNumParamsNeverRebuild
    // after a Bind with a binary value (format 1).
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
    EXPECT_EQ(h.st.statements().statement("s")->NumParams.load(), c.numParamsAfter) << c.sql;
  }
}

TEST(Extended, MoreThan32ValuesNeverRebuilt) {
  Harness h;
  login(h);
  std::string sql = "select";
  std::vector<Value> vals;
  // Builds "select $1 $2 ... $33" with 33 matching values, so the placeholders themselves are in
  // order and the number of values, one above 32, is what rules the rebuild out.
  for (int i = 1; i <= 33; ++i) sql += fmt::format(" ${}", i), vals.push_back({false, "1"});
  prepare(h, "s", sql);
  EXPECT_EQ(execute(h, "s", vals)->Text(), "");
  EXPECT_EQ(h.st.statements().statement("s")->NumParams.load(), kNumParamsNeverRebuild);
  // Once marked, a later small Bind is not rebuilt either.
  EXPECT_EQ(execute(h, "s", {{false, "1"}})->Text(), "");
}

TEST(Extended, ValueCountChangeAfterFirstRebuild) {
  Harness h;
  login(h);
  prepare(h, "s", "select $1, $2");
  EXPECT_EQ(execute(h, "s", {{false, "a"}, {false, "b"}})->Text(), "select 'a', 'b'");
  // Three values for a text known to hold two placeholders give no text for this execution. The
  // mismatch leaves no lasting mark, unlike a binary value: the next Bind with two values is
  // rebuilt again.
  EXPECT_EQ(execute(h, "s", {{false, "a"}, {false, "b"}, {false, "c"}})->Text(), "");
  EXPECT_EQ(execute(h, "s", {{false, "c"}, {false, "d"}})->Text(), "select 'c', 'd'");
}

TEST(Extended, FulltextOffGivesEmptyTexts) {
  DecoderSettings s;
  // The setting takes away the text, not the event: execute still expects exactly one event to
  // come out.
  s.captureQueryFulltext = false;
  Harness h(s);
  login(h);
  prepare(h, "s", "select $1");
  EXPECT_EQ(execute(h, "s", {{false, "1"}})->Text(), "");
}

TEST(Extended, NamesIgnoreCaseAndSpaces) {
  Harness h;
  login(h);
  // Outer spaces and letter case do not count on either side: " MyStmt " is found as "mystmt", and
  // the portal bound as "Portal1" runs as "PORTAL1 ".
  prepare(h, " MyStmt ", "select $1");
  h.Client(cat({Bind("Portal1", "mystmt", {{false, "9"}}), Execute("PORTAL1 "), Sync()}));
  h.Server(cat({BindComplete(), DataRow("9"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '9'");
  // The server has not answered yet when the counts are read: a Close takes effect as the client's
  // message is decoded. Requests change the tables ahead of their answers, which is why an error
  // has to undo those the server skipped.
  h.Client(cat({Close('S', "MYSTMT"), Close('P', "portal1"), Sync()}));
  EXPECT_TRUE((h.st.statements().statementCount() == 0));
  EXPECT_TRUE((h.st.statements().portalCount() == 0));
}

TEST(Extended, UnknownPortal) {
  Harness h;
  login(h);
  // An Execute of a portal that was not seen being bound still gives an event, filed under one
  // shared digest and its query id.
  h.Client(cat({Execute("nope"), Sync()}));
  h.Server(cat({Complete("SELECT 0"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "select");  // learned from the tag, as "unknown" is replaced
  EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_EQ(ev[0]->QueryID(), UNKNOWN_PREPSTMT_QUERYID());
}

// One portal executed twice: three rows and a suspension, then the rest.
std::vector<EventPtr> executeSuspendedPortal(Harness& h, std::string_view text, std::vector<Value> vals) {
  login(h);
  prepare(h, "s", text);
  // Flush asks for the answers without ending the block. A Sync here would end the implicit
  // transaction on a real server, and the portal "c" with it, so there would be nothing to resume.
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
  // Only the execution that resumes the suspended portal counts as a cursor operation, not the one
  // that was suspended. PortalSuspended carries no tag, so the 3 is the number of DataRow
  // messages; the 7 comes from the tag, as just one row was sent with it.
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
  // One element per thread, sized before the threads start, so each writes its own slot without a
  // lock.
  std::vector<std::string_view> seen(8);
  std::vector<std::thread> ts;
  // Even and odd threads ask different events, so the first build is raced for through both
  // executions of the portal.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = ev[i % 2]->Text(); });
  for (auto& t : ts) t.join();
  for (std::string_view t : seen) {
    // Equal addresses, not just equal characters, show that no thread got a text built a second
    // time.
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
  h.Client(
      cat({Bind("", "s", {{false, "0"}}), Execute(""), Bind("", "s", {{false, "1"}}), Execute(""), Sync()}));
  // The BindComplete answers the first Bind, so the error after it belongs to the first Execute.
  // No ReadyForQuery has come yet when the events are read: the failed execution must not wait for
  // it.
  h.Server(BindComplete());
  h.Server(Error("ERROR", "22012"));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "22012");
  // The execution keeps the text of the Bind it ran, though the portal was bound again since.
  EXPECT_EQ(ev[0]->Text(), "select 1/'0'");
  // The ErrorResponse handler removes the next pending command too.
  EXPECT_TRUE(h.st.commands().empty());
  h.Server(Ready());
  EXPECT_TRUE(h.Events().empty());
}

// The events of a pipeline as the server answered it: one line per event, "action id-text err".
std::vector<std::string> brief_of(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (auto& e : events) {
    // Literals and parameter numbers are already "?" in a digest, so "select 1/0" shows as "select
    // ?/?"; a bare "?" stands for an unknown statement. An event without an error ends in a space,
    // as in "prepare select ? ".
    std::string what = e->QueryID() == UNKNOWN_PREPSTMT_QUERYID() ? "?" : std::string(e->Digest());
    out.push_back(fmt::format("{} {} {}", ActionText(e->Action()), what, e->Error()));
  }
  return out;
}
std::vector<std::string> brief(Harness& h) { return brief_of(h.Events()); }

// After an error the server throws away everything up to the next Sync, and the decoder has to
// reach the same view from the bytes alone. A failed Parse charges its own prepare. A failed Bind
// has no event of its own, so its error moves to the Execute behind it and is dropped if there is
// none. Requests past the error give no event, and the block after the Sync starts afresh.
TEST(ExtendedBlocks, ErrorsFollowTheServer) {
  struct Case {
    const char* name;
    Bytes client, server;
    std::vector<std::string> want;
  } cases[] = {
      {"failed Parse: its prepare carries the error, the rest of the block is skipped",
       cat({Parse("a", "selec 1"), Bind("", "a", {}), Execute(""), Parse("b", "select 2"), Sync()}),
       cat({Error("ERROR", "42601"), Ready()}),
       {"prepare selec ? 42601"}},
      {"failed Bind: charged to the Execute behind it",
       cat({Parse("", "select $1::int"), Bind("", "", {{false, "x"}}), Execute(""), Sync()}),
       cat({ParseComplete(), Error("ERROR", "22P02"), Ready()}),
       {"prepare select $?::int ", "execute select $?::int 22P02"}},
      {"failed Bind without an Execute: no event",
       cat({Parse("", "select $1::int"), Bind("", "", {{false, "x"}}), Describe('P', ""), Sync()}),
       cat({ParseComplete(), Error("ERROR", "22P02"), Ready()}),
       {"prepare select $?::int "}},
      {"Bind on an unknown statement: an execution of an unknown statement fails",
       cat({Bind("", "nosuch", {}), Execute(""), Sync()}),
       cat({Error("ERROR", "26000"), Ready()}),
       {"execute ? 26000"}},
      {"failed Execute: later statements of the block never ran",
       cat({Parse("", "select 1/0"), Bind("", "", {}), Execute(""), Parse("", "select 2"), Bind("", "", {}),
            Execute(""), Sync()}),
       cat({ParseComplete(), BindComplete(), Error("ERROR", "22012"), Ready()}),
       {"prepare select ?/? ", "execute select ?/? 22012"}},
      {"an error answering a Describe charges no statement",
       cat({Parse("", "select 1"), Describe('S', "nosuch"), Bind("", "", {}), Execute(""), Sync()}),
       cat({ParseComplete(), Error("ERROR", "26000"), Ready()}),
       {"prepare select ? "}},
      {"blocks sent back to back are answered one by one",
       cat({Parse("", "select 1"), Bind("", "", {}), Execute(""), Sync(), Parse("", "select 1/0"),
            Bind("", "", {}), Execute(""), Sync(), Parse("", "select 3"), Bind("", "", {}), Execute(""),
            Sync()}),
       cat({ParseComplete(), BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready(), ParseComplete(),
            BindComplete(), Error("ERROR", "22012"), Ready(), ParseComplete(), BindComplete(), DataRow("3"),
            Complete("SELECT 1"), Ready()}),
       {"prepare select ? ", "execute select ? ", "prepare select ?/? ", "execute select ?/? 22012",
        "prepare select ? ", "execute select ? "}},
  };
  for (auto& c : cases) {
    // The second pass feeds the same bytes one at a time, so a message cut at any point must give
    // the same events.
    for (bool byteAtATime : {false, true}) {
      Harness h({}, byteAtATime);
      login(h);
      h.Client(c.client);
      h.Server(c.server);
      EXPECT_EQ(brief(h), c.want) << c.name;
      // Nothing may stay pending after the last ReadyForQuery; a request left over would take the
      // answers of the next block as its own.
      EXPECT_TRUE(h.st.commands().empty() && h.st.commands().requests().empty()) << c.name;
      EXPECT_NE(h.st.state(), DecoderState::Corrupted) << c.name;
    }
  }
}

TEST(ExtendedBlocks, AnswersToAnEarlierBlockLeaveLaterBlocksAlone) {
  Harness h;
  login(h);
  prepare(h, "s", "select $1");
  // Two blocks in flight; the first one's ReadyForQuery must not send the second's execution.
  h.Client(cat({Bind("", "s", {{false, "1"}}), Execute(""), Sync(), Bind("", "s", {{false, "2"}}),
                Execute(""), Sync()}),
           At(10));
  h.Server(cat({BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}), At(11));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '1'");
  // The second block's Execute is what is left; its event may come out only with its own answers.
  EXPECT_EQ(h.st.commands().size(), 1u);
  // The client sends more while the server answers the second block.
  h.Client(cat({Bind("", "s", {{false, "3"}}), Execute(""), Sync()}), At(12));
  h.Server(cat({BindComplete(), DataRow("2"), Complete("SELECT 1"), Ready()}), At(13));
  ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '2'");
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
  // From the request at 10 to the answer at 13 makes 3 ms; measured from the end of the first
  // block at 11 it would be 2, from the later request at 12 only 1.
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(3));
  h.Server(cat({BindComplete(), DataRow("3"), DataRow("3"), Complete("SELECT 2"), Ready()}), At(14));
  ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->AffectedRows(), 2u);
}

TEST(ExtendedBlocks, RequestsSentAfterTheErrorAreSkippedToTheSync) {
  Harness h;
  login(h);
  prepare(h, "ok", "select 1");
  // The error comes back while the client is still sending the block.
  h.Client(cat({Parse("dup", "select 2"), Bind("", "dup", {})}));
  // No Sync has been sent, so the server is still discarding: what the client sends from here to
  // its Sync never runs, although it reaches the decoder after the error.
  h.Server(Error("ERROR", "42601"));
  h.Client(cat({Execute(""), Parse("later", "select 3"), Bind("p", "ok", {}), Close('S', "ok"), Sync()}));
  h.Server(Ready());
  EXPECT_EQ(brief(h), (std::vector<std::string>{"prepare select ? 42601"}));
  // The skipped requests defined nothing and closed nothing.
  EXPECT_FALSE((h.st.statements().statement("dup") != nullptr));
  EXPECT_FALSE((h.st.statements().statement("later") != nullptr));
  EXPECT_TRUE((h.st.statements().statement("ok") != nullptr));
  EXPECT_FALSE((h.st.statements().portal("p") != nullptr));
  // The next block is decoded as usual.
  h.Client(cat({Bind("", "ok", {}), Execute(""), Sync()}));
  h.Server(cat({BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
  EXPECT_EQ(brief(h), (std::vector<std::string>{"execute select ? "}));
}

TEST(ExtendedBlocks, FailedParseOfATakenNameKeepsTheOldStatement) {
  Harness h;
  login(h);
  prepare(h, "s", "select 1");
  // The name "s" is taken, so the server refuses the new Parse (42P05) and keeps "select 1". The
  // decoder has to end up with the old statement too, though it saw the new Parse before the
  // refusal.
  h.Client(cat({Parse("s", "select 2"), Sync()}));
  h.Server(cat({Error("ERROR", "42P05"), Ready()}));
  EXPECT_EQ(brief(h), (std::vector<std::string>{"prepare select ? 42P05"}));
  h.Client(cat({Bind("", "s", {}), Execute(""), Sync()}));
  h.Server(cat({BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf("select ?"));
  // Both texts have the digest "select ?", so the query id alone could not tell the two statements
  // apart; the text does.
  EXPECT_EQ(ev[0]->Text(), "select 1");
}

// A pipelining client (libpq) sends several blocks before it reads an answer: when the error of
// block 1 arrives, blocks 2 and 3 are already sent. What the server skipped in block 1 undoes
// only its own effect; the statements and portals of the later blocks stay in force.
TEST(ExtendedBlocks, ErrorInABlockLeavesTheBlocksSentAfterItAlone) {
  // Each first block fails at a different request but ends with the same skipped tail, a Parse of
  // "select $1::int" with its Bind and Execute. The later blocks use the unnamed statement and
  // portal again, so undoing the tail by name alone would take theirs away.
  struct Case {
    const char* name;
    Bytes firstBlock, firstAnswer;
    std::vector<std::string> firstEvents;
  } cases[] = {
      {"error at Parse",
       cat({Parse("", "selec 1"), Bind("", "", {}), Execute(""), Parse("", "select $1::int"),
            Bind("", "", {{false, "1"}}), Execute(""), Sync()}),
       cat({Error("ERROR", "42601"), Ready()}),
       {"prepare selec ? 42601"}},
      {"error at Bind",
       cat({Parse("", "select $1::int"), Bind("", "", {{false, "x"}}), Execute(""),
            Parse("", "select $1::int"), Bind("", "", {{false, "1"}}), Execute(""), Sync()}),
       cat({ParseComplete(), Error("ERROR", "22P02"), Ready()}),
       {"prepare select $?::int ", "execute select $?::int 22P02"}},
      {"error at Execute",
       cat({Parse("", "select 1/0"), Bind("", "", {}), Execute(""), Parse("", "select $1::int"),
            Bind("", "", {{false, "1"}}), Execute(""), Sync()}),
       cat({ParseComplete(), BindComplete(), Error("ERROR", "22012"), Ready()}),
       {"prepare select ?/? ", "execute select ?/? 22012"}},
  };
  // Blocks 2 and 3 define the texts block 1 skipped (the same query ids) and run them.
  const Bytes later = cat({Parse("", "select $1::int"), Bind("", "", {{false, "2"}}), Execute(""),
                           Parse("", "select 10 + $1"), Bind("p", "", {{false, "3"}}), Execute("p"), Sync(),
                           Parse("", "select $1::int"), Bind("", "", {{false, "4"}}), Execute(""), Sync()});
  const Bytes laterAnswers =
      cat({ParseComplete(), BindComplete(), DataRow("2"), Complete("SELECT 1"), ParseComplete(),
           BindComplete(), DataRow("3"), Complete("SELECT 1"), Ready(), ParseComplete(), BindComplete(),
           DataRow("4"), Complete("SELECT 1"), Ready()});
  for (auto& c : cases) {
    for (bool byteAtATime : {false, true}) {
      Harness h({}, byteAtATime);
      login(h);
      // The later blocks go in before any answer does, so they are already decoded when the first
      // error undoes its own block.
      h.Client(cat({c.firstBlock, later}));
      h.Server(c.firstAnswer);
      EXPECT_EQ(brief(h), c.firstEvents) << c.name;
      h.Server(laterAnswers);
      std::vector<std::string> texts;
      auto ev = h.Events();
      // Texts are compared instead of digests: '2', '3' and '4' are bound in the later blocks and
      // '1' in the skipped tail, so a value left over from the failed block would show.
      for (auto& e : ev) texts.push_back(fmt::format("{} {}", ActionText(e->Action()), e->Text()));
      EXPECT_EQ(texts, (std::vector<std::string>{"prepare select $1::int", "execute select '2'::int",
                                                 "prepare select 10 + $1", "execute select 10 + '3'",
                                                 "prepare select $1::int", "execute select '4'::int"}))
          << c.name;
      for (auto& e : ev) EXPECT_EQ(e->Error(), "") << c.name;
      EXPECT_TRUE(h.st.commands().empty() && h.st.commands().requests().empty()) << c.name;
    }
  }
}

TEST(ExtendedBlocks, SkippedCloseAndFailedBindAreUndone) {
  Harness h;
  login(h);
  prepare(h, "s", "select 1");
  prepare(h, "t", "select 2");
  // The Bind and the Closes behind the failing Execute never ran: "s" stays, "q" never existed.
  h.Client(cat({Parse("", "select 1/0"), Bind("", "", {}), Execute(""), Bind("q", "s", {}), Close('P', "q"),
                Close('S', "s"), Sync()}));
  // A later block (sent before the error came back) binds "q" anew.
  h.Client(cat({Bind("q", "t", {}), Sync()}));
  // The first ReadyForQuery ends the failed block, and the BindComplete after it belongs to the
  // later Bind of "q". By then the undo must have removed "q" on "s" but kept "q" on "t".
  h.Server(cat({ParseComplete(), BindComplete(), Error("ERROR", "22012"), Ready()}));
  h.Server(cat({BindComplete(), Ready()}));
  EXPECT_EQ(brief(h), (std::vector<std::string>{"prepare select ?/? ", "execute select ?/? 22012"}));
  EXPECT_TRUE((h.st.statements().statement("s") != nullptr));
  ASSERT_TRUE((h.st.statements().portal("q") != nullptr) && h.st.statements().portal("q")->prepStmt);
  // The name is checked because "select 1" and "select 2" share a digest, so the events below
  // could not show which statement "q" is bound to.
  EXPECT_EQ(h.st.statements().portal("q")->prepStmt->Name, "t");
  h.Client(cat({Bind("", "s", {}), Execute(""), Execute("q"), Sync()}));
  h.Server(
      cat({BindComplete(), DataRow("1"), Complete("SELECT 1"), DataRow("2"), Complete("SELECT 1"), Ready()}));
  EXPECT_EQ(brief(h), (std::vector<std::string>{"execute select ? ", "execute select ? "}));

  // A Bind the server failed leaves no portal; the Execute behind it still names its statement.
  h.Client(cat({Parse("n", "select $1::int"), Sync()}));
  h.Server(cat({ParseComplete(), Ready()}));
  h.Events();
  h.Client(cat({Bind("p", "n", {{false, "x"}})}));
  h.Server(Error("ERROR", "22P02"));
  // The Execute arrives after the error and before the Sync, so the server skips it; its event
  // carries the 22P02 of the Bind it depended on.
  h.Client(cat({Execute("p"), Sync()}));
  h.Server(Ready());
  EXPECT_EQ(brief(h), (std::vector<std::string>{"execute select $?::int 22P02"}));
  EXPECT_FALSE((h.st.statements().portal("p") != nullptr));
  // A skipped Close of a portal leaves it open.
  h.Client(cat({Bind("k", "s", {}), Sync()}));
  h.Server(cat({BindComplete(), Ready()}));
  // The failing Bind comes first, so the Close behind it is skipped; without the undo "k" would be
  // gone here.
  h.Client(cat({Bind("", "nosuch", {}), Close('P', "k"), Sync()}));
  h.Server(cat({Error("ERROR", "26000"), Ready()}));
  EXPECT_TRUE((h.st.statements().portal("k") != nullptr));
  EXPECT_TRUE(h.st.commands().empty() && h.st.commands().requests().empty());
}

// The decoder keeps the portal bound last at hand; a portal that is gone (closed, dropped by a
// simple query, refused by the server) must not be found through it.
TEST(ExtendedBlocks, APortalGoneIsNotFoundThroughTheOneBoundLast) {
  struct Case {
    const char* name;
    // bindThenGone binds the portal and then gets rid of it; goneAnswers answers just that, so
    // nothing is pending when the lookup is made.
    Bytes bindThenGone, goneAnswers;
    const char* portal;
  } cases[] = {
      {"closed", cat({Bind("c", "s", {}), Sync(), Close('P', "c"), Sync()}),
       cat({BindComplete(), Ready(), CloseComplete(), Ready()}), "c"},
      {"the unnamed one, dropped by a simple query", cat({Bind("", "s", {}), Sync(), Query("select 2")}),
       cat({BindComplete(), Ready(), DataRow("2"), Complete("SELECT 1"), Ready()}), ""},
      {"refused", cat({Bind("r", "s", {{false, "x"}}), Sync()}), cat({Error("ERROR", "22P02"), Ready()}),
       "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    login(h);
    prepare(h, "s", "select 1");
    h.Client(c.bindThenGone);
    h.Server(c.goneAnswers);
    h.Events();
    // The lookup by name and the Execute below are both checked: an Execute that still reached the
    // old binding would report "select ?" instead of the unknown "?".
    EXPECT_FALSE((h.st.statements().portal(c.portal) != nullptr));
    h.Client(cat({Execute(c.portal), Sync()}));
    h.Server(cat({Error("ERROR", "34000"), Ready()}));
    EXPECT_EQ(brief(h), (std::vector<std::string>{"execute ? 34000"}));
    // Bound again, it is found again.
    h.Client(cat({Bind(c.portal, "s", {}), Execute(c.portal), Sync()}));
    h.Server(cat({BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
    EXPECT_EQ(brief(h), (std::vector<std::string>{"execute select ? "}));
  }
}

// COPY through Parse/Bind/Execute: the copy's messages belong to the pending Execute, and the
// Sync a client sends with the Execute, read by the server during the copy-in, is ignored by it.
TEST(ExtendedBlocks, CopyThroughTheExtendedProtocol) {
  // The body of a copy start: format byte 0 for text, one column, and format 0 for that column.
  // 'H' starts a copy to the client, 'G' one from it.
  const Bytes copyOut = msg('H', cat({Bytes{0}, be16(1), be16(0)}));
  const Bytes copyIn = msg('G', cat({Bytes{0}, be16(1), be16(0)}));
  // Copy data and CopyDone look the same in both directions, so one value serves client and
  // server; CopyFail is sent by the client alone.
  const Bytes data = msg('d', str("1\n")), done = msg('c', {}), fail = msg('f', cstr("stop"));
  for (bool byteAtATime : {false, true}) {
    Harness h({}, byteAtATime);
    login(h);
    h.Client(cat({Parse("", "copy t to stdout"), Bind("", "", {}), Describe('P', ""), Execute(""), Sync()}));
    h.Server(cat(
        {ParseComplete(), BindComplete(), NoData(), copyOut, data, data, done, Complete("COPY 2"), Ready()}));
    auto ev = h.Events();
    ASSERT_EQ(brief_of(ev),
              (std::vector<std::string>{"prepare copy t to stdout ", "execute copy t to stdout "}));
    EXPECT_EQ(ev[1]->AffectedRows(), 2u);

    h.Client(cat({Parse("", "copy t from stdin"), Bind("", "", {}), Describe('P', ""), Execute(""), Sync()}));
    // The server now waits for copy data and ignores the Sync sent with the Execute, so no Ready
    // comes here. The client sends a second Sync behind its data, and the two get a single
    // ReadyForQuery; a decoder counting both would stay one block behind.
    h.Server(cat({ParseComplete(), BindComplete(), NoData(), copyIn}));
    h.Client(cat({data, data, data, done, Sync()}));
    h.Server(cat({Complete("COPY 3"), Ready()}));
    ev = h.Events();
    ASSERT_EQ(brief_of(ev),
              (std::vector<std::string>{"prepare copy t from stdin ", "execute copy t from stdin "}));
    EXPECT_EQ(ev[1]->AffectedRows(), 3u);

    // A copy the client gives up: the error ends the Execute, the Sync after it the block.
    h.Client(cat({Parse("", "copy t from stdin"), Bind("", "", {}), Execute(""), Sync()}));
    h.Server(cat({ParseComplete(), BindComplete(), copyIn}));
    h.Client(cat({data, fail, Sync()}));
    h.Server(cat({Error("ERROR", "57014"), Ready()}));
    EXPECT_EQ(brief(h),
              (std::vector<std::string>{"prepare copy t from stdin ", "execute copy t from stdin 57014"}));

    // The blocks after it are read as usual.
    h.Client(cat({Parse("", "select 1"), Bind("", "", {}), Execute(""), Sync()}));
    h.Server(cat({ParseComplete(), BindComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
    EXPECT_EQ(brief(h), (std::vector<std::string>{"prepare select ? ", "execute select ? "}));
    EXPECT_TRUE(h.st.commands().empty() && h.st.commands().requests().empty());
    EXPECT_NE(h.st.state(), DecoderState::Corrupted);
  }
}

TEST(ExtendedBlocks, LongPipelineBehindOneSync) {
  Harness h;
  login(h);
  // 250 divides 5000, so 20 rounds answer every statement. Each statement gives a prepare and an
  // execute event, 10000 in all.
  constexpr int kStatements = 5000, kPerAnswer = 250;
  Bytes req;
  for (int i = 0; i < kStatements; ++i)
    for (const Bytes& b : {Parse("", fmt::format("select {}", i)), Bind("", "", {}), Execute("")})
      req.insert(req.end(), b.begin(), b.end());
  h.Client(cat({req, Sync()}));
  // The answers trail in, a few hundred at a time (the events queue is drained in between).
  std::size_t events = 0;
  for (int i = 0; i < kStatements; i += kPerAnswer) {
    Bytes resp;
    for (int k = 0; k < kPerAnswer; ++k)
      for (const Bytes& b : {ParseComplete(), BindComplete(), DataRow("1"), Complete("SELECT 1")})
        resp.insert(resp.end(), b.begin(), b.end());
    h.Server(resp);
    events += h.Events().size();
  }
  h.Server(Ready());
  // The last drain picks up whatever came out with the ReadyForQuery, so the sum does not depend
  // on whether an event leaves at its answer or at the end of the block.
  EXPECT_EQ(events + h.Events().size(), 2u * kStatements);
  EXPECT_TRUE(h.st.commands().empty() && h.st.commands().requests().empty());
  EXPECT_NE(h.st.state(), DecoderState::Corrupted);
}

TEST(ExtendedBlocks, TooManyRequestsInFlightGiveTheConnectionUp) {
  Harness h;
  login(h);
  log::ScopedCapture logs(log::WARN);
  Bytes req;
  const Bytes one = Execute("");
  // The <= makes one request more than kMaxPendingCommands. No server answer is fed in, so nothing
  // is taken off the list meanwhile and the last one crosses the limit.
  for (std::size_t i = 0; i <= kMaxPendingCommands; ++i) req.insert(req.end(), one.begin(), one.end());
  h.Client(req);
  EXPECT_EQ(h.st.state(), DecoderState::Corrupted);
  EXPECT_EQ(h.st.lastError(), "too many requests in flight");
  EXPECT_TRUE(h.st.commands().empty());
  EXPECT_TRUE(logs.Contains("requests in flight"));
}

TEST(Extended, SimpleQueryAfterExtendedAndBack) {
  Harness h;
  login(h);
  prepare(h, "", "select $1");
  // The unnamed statement is gone as soon as the Query is decoded, before the server has answered
  // it.
  h.Client(Query("SELECT 1"));
  EXPECT_FALSE((h.st.statements().statement("") != nullptr));  // a simple query drops the unnamed statement
  h.Server(cat({Complete("SELECT 1"), Ready()}));
  EXPECT_EQ(h.Events().size(), 1u);
}

TEST(Extended, MalformedBodiesCorrupt) {
  // Each body is wrong inside an intact message: a string without its end, fewer types or formats
  // than counted (2 types announced, one given), a missing row limit, or a byte left over. Too
  // short and too long both give "EOM"; a Close kind other than 'S' or 'P' gives "closeType".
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
    EXPECT_EQ(h.st.state(), DecoderState::Corrupted) << c.err;
    EXPECT_EQ(h.st.lastError(), c.err);
  }
}

TEST(Extended, LostSyncOnUnexpectedAnswers) {
  Harness h;
  login(h);
  // A simple Query is pending and no Parse at all, so the ParseComplete has no request it could
  // answer.
  h.Client(Query("SELECT 1"));
  h.Server(ParseComplete());
  EXPECT_EQ(h.st.state(), DecoderState::Corrupted);
  // ParseComplete switched the connection to the extended protocol: the Query was abandoned.
  EXPECT_EQ(h.st.lastError(), "lost sync: no pending, expected FMSG_Parse");
}

TEST(Extended, CloseStatementKeepsItsPortals) {
  Harness h;
  login(h);
  prepare(h, "s", "select $1");
  // The Close of "s" is decoded before the Execute of "p". The portal has to hold on to its
  // statement, since the execution still needs the text after the name is gone.
  h.Client(cat({Bind("p", "s", {{false, "1"}}), Close('S', "s"), Execute("p"), Sync()}));
  h.Server(cat({BindComplete(), CloseComplete(), DataRow("1"), Complete("SELECT 1"), Ready()}));
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "select '1'");
}

TEST(Extended, ByteAtATimeEqualsWholeChunks) {
  // Both harnesses get the same messages at the same At() times, so a difference in the summaries
  // can come only from how the bytes were cut up.
  auto script = [](Harness& h) {
    login(h);
    h.Client(
        cat({Parse("s", "select $1, $2"), Bind("", "s", {{false, "a"}, {true, ""}}), Execute(""), Sync()}),
        At(1));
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
  // One prepare and three executions: the unnamed portal, "c" up to its suspension, and "c" again
  // ending in 57014. The fixed count also keeps two empty lists from passing as equal.
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a, bytes.Summaries());
}

}  // namespace
}  // namespace zurid::pgsql

namespace zurid::pgsql {
namespace {

// At max-prep-stmts the least recently used statements are forgotten (a used one stays), each
// counted, with one log line for the connection.
TEST(Extended, MaxPreparedStatementsForgetsTheLeastRecentlyUsed) {
  log::ScopedCapture cap(log::WARN);
  DecoderSettings s;
  s.maxPreparedStmts = 16;
  Harness h(s);
  login(h);
  // ReadDecoderStats() takes no connection, so its counter may already hold evictions from
  // elsewhere; the check below uses the difference.
  const uint64_t before = ReadDecoderStats().preparedEvictions;
  // Fills the table to its limit with s0 to s15. Without the execution that follows, s0 would be
  // the oldest and the first to go.
  for (int i = 0; i < 16; i++) prepare(h, fmt::format("s{}", i), fmt::format("select {}", i));
  ASSERT_TRUE(execute(h, "s0", {}));  // s0 is now the most recently used
  prepare(h, "s16", "select 16");
  EXPECT_LE(h.st.statements().statementCount(), 16u);
  EXPECT_TRUE((h.st.statements().statement("s0") != nullptr));
  EXPECT_TRUE((h.st.statements().statement("s16") != nullptr));
  EXPECT_FALSE((h.st.statements().statement("s1") != nullptr));
  const uint64_t evicted = ReadDecoderStats().preparedEvictions - before;
  // 17 statements were prepared so far, so whatever is missing from the table must have been
  // counted. The formula leaves open how many go at once: 16 left means 1 evicted, 12 left would
  // mean 5.
  EXPECT_EQ(evicted, 17u - h.st.statements().statementCount());
  // 23 more statements force further evictions, which must not add a second log line.
  for (int i = 17; i < 40; i++) prepare(h, fmt::format("s{}", i), fmt::format("select {}", i));
  EXPECT_LE(h.st.statements().statementCount(), 16u);
  EXPECT_EQ(cap.Count("max-prep-stmts"), 1u);
  // A forgotten statement's execution is reported as of an unknown statement.
  auto ev = execute(h, "s1", {});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->digest.view(), "unknown prepared statement");
}

}  // namespace
}  // namespace zurid::pgsql
