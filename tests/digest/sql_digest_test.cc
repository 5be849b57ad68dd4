/*
 * Pins down the digest, verb, tags and query id of statements with tables of input and exact
 * expected text. Most cases go through Normalise, which runs the PostgreSQL digest in place on a
 * private copy of the statement, and a test passes its own Settings where limits, delimiters,
 * prefixes or the blacklist matter. The rows fix unusual results as firmly as ordinary ones, so a
 * change to a scanning rule shows up as a changed row. Later tests call getVerb and the id
 * functions directly, without the normaliser.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "digest/ident.h"
#include "digest_test_util.h"

namespace zurid::digest {
namespace {

using testing::Agent;
using testing::Normalise;

struct Case {
  const char* sql;
  const char* digest;
  // Null leaves the verb unchecked, while "" demands that there is none.
  const char* verb;
};

void RunTable(std::span<const Case> cases) {
  for (const auto& c : cases) {
    auto got = Normalise(c.sql);
    EXPECT_EQ(got.digest, c.digest) << "statement: " << c.sql;
    if (c.verb != nullptr) {
      EXPECT_EQ(got.verb, c.verb) << "statement: " << c.sql;
    }
  }
}

// The word rows show how digits are treated: tbl_2015_11 becomes tbl_?_?, and deadbeef1, all hex
// digits with a decimal one among them, becomes a single ?, but cafe has no decimal digit and
// stays, and a1 keeps its letter as a?. For signs, spacing decides: a - 1 and a-1 keep the minus,
// while in a -1 it belongs to the number.
TEST(Digests, ReferenceStatements) {
  // Two dashes with a space behind them start a comment, but with c1 directly behind them they are
  // kept as text. A dropped comment puts no space in its place, so where it touches the words on
  // both sides they run together, as in the afrom rows.
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = 5", "select * from t where id=?", "select"},
      {"SELECT a, b FROM T1 WHERE x IN (1,2,3) AND y = 'abc'", "select a, b from t? where x in (?) and y=?",
       "select"},
      {"insert into t (a,b) values (1,'x'), (2,'y')", "insert into t (a,b) values (?)", "insert"},
      {"update t set a=1, b='z' where c=3", "update t set a=?, b=? where c=?", "update"},
      {"select -1, +2, 1.5, 1e10, .5, 0x1F, 0b101", "select ?, ?, ?, ?, ?, ?, ?", "select"},
      {"select $1, $2 from t", "select $?, $? from t", "select"},
      {R"(select "Col" from "S"."T1")", R"(select "col" from "s"."t?")", "select"},
      {"select * from t where a is null and b = null", "select * from t where a is null and b=?", "select"},
      {"select /* app=web user=bob */ * from t", "select * from t", "select"},
      {"/* controller=users,action=show */ select 1", "select ?", "select"},
      {"select t1.c2, c_3, abc123def, _abc1, x_1a2b3c4d", "select t?.c?, c_?, ?, _?, x_?", "select"},
      {"select tbl_2015_11, deadbeef1, cafe, a1, b1a, md5_a1b2c3", "select tbl_?_?, ?, cafe, a?, ?, md?_?",
       "select"},
      {"select * from tmp_abc where TEMP_X1 = 1", "select * from tmp_? where temp_?=?", "select"},
      {R"(select 'it''s', 'a' 'b', E'x\ny', N'abc', B'101', X'1F')", "select ?, ?, e?, n?, ?, ?", "select"},
      {"select $tag$ a $ b $tag$ , $$x$$", "select ? , ?", "select"},
      {"select 1 -- comment", "select ?", "select"},
      {"select 1 --c1", "select ? --c?", "select"},
      {"select a-- c\nfrom t", "select afrom t", "select"},
      {"select a/* c */from t", "select afrom t", "select"},
      {"select 1 /*! hint */ , 2", "select ? /*! hint */ , ?", "select"},
      {"select ( SELECT a FROM b WHERE c = 'd' ) , 2", "select (select a from b where c=?) , ?", "select"},
      {"select * from t where id not in (1,2) and x in (select y from u where z = 1)",
       "select * from t where id not in (?) and x in (select y from u where z=?)", "select"},
      {"select * from t where x = any(array[1,2,3])", "select * from t where x=any(array[?])", "select"},
      {"START_REPLICATION 0/3000000 TIMELINE 1", "start_replication ? timeline ?", "start_replication"},
      {"start_replication slot s1 logical 0/16B1970", "start_replication slot s? logical ?/?",
       "start_replication"},
      {"select 1;", "select ?", "select"},
      {"select a ;  ", "select a", "select"},
      {"select 1; select 2", "select ?; select ?", "select"},
      {"  ( ( select 1 ) )", "((select ?))", "select"},
      {"a ( b ) c", "a (b) c", "a"},
      {"select a - 1, a -1, a-1", "select a - ?, a ?, a-?", "select"},
      {"BEGIN", "begin", "begin"},
  };
  RunTable(cases);
}

TEST(Digests, EmptyAndWhitespace) {
  const Case cases[] = {
      {"", "", ""}, {"   ", "", ""}, {"\t\n\r ", "", ""}, {"  ;  ", "", ""}, {"1", "?", ""}, {"?", "?", ""},
  };
  RunTable(cases);
  // A limit of 0 leaves no room for a digest, and the verb goes with it.
  EXPECT_EQ(Normalise("select 1", Agent(0)).digest, "");
  EXPECT_EQ(Normalise("select 1", Agent(0)).verb, "");
}

// The kept prefix is cut back so that no half word stays. With limit 10 the text reaches "select *
// f" and falls back to "select *"; with limit 5 abcdef has no space to fall back to and one byte
// remains. A result that just fits is kept: "select ?" is 8 bytes, and the sub-select row is 7 +
// 21 = 28.
TEST(Digests, LengthLimits) {
  struct LimitCase {
    int64_t limit;
    const char* sql;
    const char* digest;
  } cases[] = {
      {10, "select * from t where a = 1", "select *"},
      {9, "select abcdefghij from t", "select"},
      {8, "select 12345, 6", "select ?"},
      {5, "abcdef ghi", "a"},
      // The prefix would end at the limit: read as an ordinary word, then cut back.
      {18, "select * from tmp_ab", "select * from"},
      {19, "select * from tmp_ab", "select * from tmp_?"},
      // A quoted identifier past the limit keeps only its opening quote.
      {12, R"(select "abcdefgh")", R"(select ")"},
      // A sub-select whose digest would end beyond the limit is left out.
      {20, "select (select abc from def)", "select ("},
      {28, "select (select abc from def)", "select (select abc from def)"},
      // List scans write their closing bytes only within the limit.
      {13, "x in (1, 2, 3, 4, 5)", "x in (?"},
      {14, "insert into t values (1, 2, 3)", "insert into t"},
  };
  for (const auto& c : cases) {
    auto got = Normalise(c.sql, Agent(c.limit));
    EXPECT_EQ(got.digest, c.digest) << c.limit << ": " << c.sql;
    EXPECT_LE(static_cast<int64_t>(got.digest.size()), c.limit) << c.sql;
  }
  // The replication rule writes " ?" before the cut-back, which then stops at that space: the
  // keyword survives whole even under a smaller limit, while without an argument it is cut.
  EXPECT_EQ(Normalise("start_replication 0/1", Agent(6)).digest, "start_replication");
  EXPECT_EQ(Normalise("start_replication slot", Agent(6)).digest, "s");
  // -1 and anything above the maximum mean no limit, as do the defaults.
  EXPECT_EQ(Agent(-1).MaxDigestLen(), kMaxDigestLenUnlimited);
  EXPECT_EQ(Agent(int64_t(1) << 40).MaxDigestLen(), kMaxDigestLenUnlimited);
  EXPECT_EQ(DefaultSettings().MaxDigestLen(), kMaxDigestLenUnlimited);
  // Nothing in this text needs replacing, so without a limit all 100014 bytes must come back
  // unchanged.
  std::string big = "select " + std::string(100000, 'a') + " from t";
  EXPECT_EQ(Normalise(big, Agent(-1)).digest, big);
  EXPECT_EQ(Normalise(big, DefaultSettings()).digest, big);
}

TEST(Digests, ReadAheadStopsAtLimitPlus63) {
  // A string literal that starts before the limit is read on, but never beyond limit + 63:
  // the closing quote at 70 is out of reach, so the literal swallows the rest.
  std::string sql = "a '" + std::string(67, 'x') + "' b";
  // With limit 5 the scan sees bytes 0 to 67. Had it reached the quote at 70, the digest could
  // have gone on to "a ? b", which is just 5 bytes and would fit.
  EXPECT_EQ(Normalise(sql, Agent(5)).digest, "a ?");
  std::string word = "ab" + std::string(100, 'c');
  EXPECT_EQ(Normalise(word, Agent(5)).digest, "a");
}

// Value and array lists are not folded when their keyword starts the statement: values (1,2) keeps
// (?,?), but with a parenthesis before it the list becomes (?). Likewise array[a,b] keeps its
// names at the start and loses them after select.
TEST(Digests, MoreEdges) {
  // The digest is written over the statement itself, so it cannot be longer than what was read.
  // START_REPLICATION; has 18 bytes and the keyword with " ?" would need 19. After x and two
  // spaces the digest saves one byte, so its 21 bytes fit in the 21 of the input.
  const Case cases[] = {
      {"select 1 /* unterminated", "select ?", "select"},
      {"select /* /* */ */ 1", "select */ ?", "select"},
      {"x in (a b)", "x in (ab)", "x"},
      {"(in (1,2))", "(in (?,?))", "in"},
      {"a(in (1,2))", "a(in (?))", "a"},
      {R"(insert into t values ("a)b", 1), (2))", R"(insert into t values (?)b", ?), (?))", "insert"},
      {"select array['a',1]", "select array[?]", "select"},
      {"select array['a','b']", "select array[]", "select"},
      {"a = /**/ null", "a= ?", "a"},
      {"select 0X1F", "select ?x?", "select"},
      {"select 1E-5x", "select ?-?x", "select"},
      {"t.5", "t.?", "t"},
      {"1.2.3", "?.?", ""},
      {"select 0x, 1e, 1.", "select ?, ?, ?", "select"},
      {"select 1abc, 0xg, 1e5x", "select ?, ?xg, ?x", "select"},
      {"select $12a", "select $?", "select"},
      {"select 5 +3, x*-1, (1)-1", "select ? +?, x*?, (?)?", "select"},
      {"a <> b and c != d and e := f and g :: int and h , i || j",
       "a<>b and c!=d and e:=f and g :: int and h , i || j", "a"},
      {"select e'a\\'b', 'c\\\\' , 'd'", "select e?, ? , ?", "select"},
      {"select 'a'\n  'b'", "select ?", "select"},
      {"select 'unterminated", "select ?", "select"},
      {"select $$ unterminated", "select ?", "select"},
      {"select \"Unterminated", "select \"unterminated", "select"},
      {"select U&'x'", "select u&?", "select"},
      {"select \"tmp_X1.y\".\"TEMP_a\"", "select \"tmp_?.y\".\"temp_?\"", "select"},
      {"select 'x'a1", "select ?", "select"},
      {"select ab--c", "select ab--c", "select"},
      {"select a -- c\n  from t", "select a from t", "select"},
      {"select a --", "select a", "select"},
      {"select * from t where a in (select 1) and b", "select * from t where a in (select ?) and b",
       "select"},
      {"select (select (select 1))", "select (select (select ?))", "select"},
      {"select (select 1", "select (select ?", "select"},
      {"select * from t where x in (?, ?)", "select * from t where x in (?)", "select"},
      {"select * from t where x in (($1), ( $2 ))", "select * from t where x in (?)", "select"},
      {"select * from t where x in (/* a=b */ 1)", "select * from t where x in (?)", "select"},
      {"SELECT ARRAY [1, 2]", "select array [?]", "select"},
      {"select array[[1,2],[3,4]], array[a,b]", "select array[?], array[]", "select"},
      {"array[a,b]", "array[a,b]", "array"},
      {"values (1,2)", "values (?,?)", "values"},
      {"(values (1,2))", "(values (?))", "values"},
      {"select my_func(1)", "select my_func(?)", "select"},
      {"my_func(1)", "my_func(?)", "my_func"},
      {"select * from\x80\xff t", "select * from\x80\xff t", "select"},
      {";select 1", ";select ?", ""},
      {"/*! x */ select 1", "/*! x */ select ?", "select"},
      {"start_replication", "start_replication", "start_replication"},
      // No room in place for " ?" over a one-byte argument: it is read by the ordinary rules.
      {"START_REPLICATION;", "start_replication", "start_replication"},
      {"START_REPLICATION\xff x", "start_replication\xff x", ""},
      {"x  START_REPLICATION;", "x start_replication ?", "x"},
      {"START_REPLICATION SLOT x PHYSICAL 0/0", "start_replication slot x physical ?/?", "start_replication"},
  };
  // Cut-off input is accepted: an unterminated string literal counts as one value up to the end,
  // and an unterminated comment is dropped. Comments do not nest, so the first end mark closes
  // both openings and the second stays in the digest.
  RunTable(cases);
}

// In a flat list, literals, parameters and null fold into one ?, but names are written out with
// their case kept and the commas and spaces between them dropped: (A, B) gives AB?. A single name
// stays without a mark, an empty list stays empty, and a list that never closes gets no closing
// parenthesis. The keyword must be a whole word, so xin keeps a mark for each value.
TEST(Digests, InLists) {
  const Case cases[] = {
      {"x in (1, 2, 3)", "x in (?)", nullptr},
      {"x in ('a','b')", "x in (?)", nullptr},
      {"x in ($1, $2)", "x in (?)", nullptr},
      {"x in (a)", "x in (a)", nullptr},
      {"x in (a, b)", "x in (ab?)", nullptr},
      {"x in (a, 1)", "x in (a?)", nullptr},
      {"x in (A, B)", "x in (AB?)", nullptr},
      {"x in (null, 1)", "x in (?)", nullptr},
      {"x in ()", "x in ()", nullptr},
      {"x in (1, 2", "x in (?", nullptr},
      {"x in (1, f(2))", "x in (f?(?))", nullptr},
      {"x in (a.b)", "x in (a.b)", nullptr},
      {"x in ((1,2),(3,4))", "x in ((?,?),(?,?))", nullptr},
      {"x IN(1)", "x in(?)", nullptr},
      {"xin (1, 2)", "xin (?, ?)", nullptr},
  };
  RunTable(cases);
}

// Tuples after the first fold into it until something else follows: (1), (2) x, (3) gives (?) x,
// (?). In the row with two INSERTs the semicolon after the list disappears too. Unlike in, the
// keyword field also matches as the end of a longer word, so myfield(1,2) folds while
// coalesce(1,2) does not.
TEST(Digests, TupleLists) {
  // The value-list rules need a byte before the keyword, as inside any INSERT.
  const Case cases[] = {
      {"insert into t values (1,2),(3,4)", "insert into t values (?)", nullptr},
      {"insert into t VALUES(1), (2) RETURNING id", "insert into t values(?) returning id", nullptr},
      {"insert into t values (now(), 'x')", "insert into t values (?)", nullptr},
      {"insert into t values ()", "insert into t values ()", nullptr},
      {"insert into t values (1), x", "insert into t values (?), x", nullptr},
      {"insert into t values (1), (2) x, (3)", "insert into t values (?) x, (?)", nullptr},
      {"insert into t values (1) = 2", "insert into t values (?)=?", nullptr},
      {"insert into t values (1); insert into u values (2)",
       "insert into t values (?) insert into u values (?)", nullptr},
      {"select field(a, 1, 2)", "select field(?)", nullptr},
      {"select myfield(1,2)", "select myfield(?)", nullptr},
      {"select coalesce(1,2)", "select coalesce(?,?)", nullptr},
      {"insert into t value (1)", "insert into t value (?)", nullptr},
      {"insert into t values (1, /* a=b */ 2)", "insert into t values (?)", nullptr},
      {"insert into t values (1", "insert into t values (?", nullptr},
  };
  RunTable(cases);
}

// Other characters in a value turn into underscores: a run of them gives one, and those at the
// front are dropped. So -x- becomes x_, x--y becomes x_y, x-_y becomes x__y because the real
// underscore is kept, and !! leaves no value and thus no tag.
TEST(Digests, TagsFromComments) {
  struct TagCase {
    const char* comment;
    // Order and repeats are kept: a=1 a=2 gives two tags. With the default delimiters a space ends
    // a value but a comma or tab does not, so pairs joined by those become one value, as in
    // users_action_show.
    std::vector<Tag> tags;
  } cases[] = {
      {"/* app=web user=bob */", {{"app", "web"}, {"user", "bob"}}},
      {"/* controller=users,action=show */", {{"controller", "users_action_show"}}},
      {"/* a=b c=d e */", {{"a", "b"}, {"c", "d"}}},
      {"/* a = b */", {}},
      {"/* A=Web-App.1 */", {{"a", "web_app_1"}}},
      {"/*x=y*/", {{"x", "y"}}},
      {"/*a=*/", {}},
      {"/*=y*/", {}},
      {"/*ab*/", {}},
      {"/* a=b", {}},
      {"/* a=b=c */", {{"a", "b_c"}}},
      {"/* a==b */", {}},
      {"/* a-b=c */", {{"b", "c"}}},
      {"/* a.b=c */", {{"b", "c"}}},
      {"/* 1a=b */", {{"1a", "b"}}},
      {"/* a= b=c */", {{"b", "c"}}},
      {"/* =b c=d */", {{"c", "d"}}},
      {"/* a=b; c=d */", {{"a", "b_"}, {"c", "d"}}},
      {"/* a=1 a=2 */", {{"a", "1"}, {"a", "2"}}},
      {"/*! a=b */", {}},
      {"/* a=b\tc=d */", {{"a", "b_c_d"}}},
      {"/* a=-x- b=x--y c=x-_y d=!! */", {{"a", "x_"}, {"b", "x_y"}, {"c", "x__y"}}},
  };
  for (const auto& c : cases) {
    auto got = Normalise(std::string("select 1 ") + c.comment);
    EXPECT_EQ(got.tags, c.tags) << c.comment;
  }
  // Tags inside sub-selects and lists are collected in order.
  auto nested = Normalise("/* a=1 */ select (select /* b=2 */ x) where y in (/* c=3 */ 1)");
  EXPECT_EQ(nested.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST(Digests, TagBlacklistAndDelimiters) {
  const auto prefixes = DefaultDigestPrefixes();
  // Keys are lowered before the lookup, but blacklist entries are not: app drops both tags, and
  // APP matches neither. An entry must therefore be written in lower case to have an effect.
  EXPECT_TRUE(Normalise("select /* APP=x app=y */ 1", Agent(2048, "= ", prefixes, {"app"})).tags.empty());
  EXPECT_EQ(Normalise("select /* APP=x app=y */ 1", Agent(2048, "= ", prefixes, {"APP"})).tags,
            (std::vector<Tag>{{"app", "x"}, {"app", "y"}}));

  const Settings colon = Agent(2048, ":,");
  EXPECT_EQ(Normalise("select /* a:b,c:d */ 1", colon).tags, (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  EXPECT_TRUE(Normalise("select /* a=b,c=d */ 1", colon).tags.empty());

  // A per-call pair of delimiters overrides the setting; anything but two characters does not.
  std::vector<std::string> params = {":,"};
  EXPECT_EQ(Normalise("select /* a:b,c:d */ 1", Agent(), params).tags,
            (std::vector<Tag>{{"a", "b"}, {"c", "d"}}));
  // A pair of the wrong length is ignored without an error, so the setting's equals sign and space
  // still apply; Settings::Make refuses the same kind of value.
  params = {":"};
  EXPECT_EQ(Normalise("select /* a=b */ 1", Agent(), params).tags, (std::vector<Tag>{{"a", "b"}}));
}

TEST(Digests, SettingsRefuseBadTagDelimiters) {
  for (const char* bad : {"", "=", "= x"}) {
    auto r = Settings::Make(100, bad, {"x_"}, {"a"});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().msg.find("tag-delimiters"), std::string::npos) << r.error().msg;
  }
  EXPECT_EQ(Settings::Make(100, "=", {}, {}).error().msg,
            R"(invalid value "=" for flag -tag-delimiters: must be exactly two characters)");
  // What a valid one is given is what it keeps; the defaults are the agent's, without a limit.
  auto ok = Settings::Make(100, ":,", {"x_"}, {"a"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->MaxDigestLen(), 100);
  EXPECT_EQ(ok->TagDelimiters(), ":,");
  EXPECT_EQ(ok->CollapsibleIdPrefix(), std::vector<std::string>{"x_"});
  EXPECT_TRUE(ok->IsBlacklistedTag("a"));
  EXPECT_EQ(DefaultSettings().TagDelimiters(), "= ");
  EXPECT_EQ(DefaultSettings().CollapsibleIdPrefix(), DefaultDigestPrefixes());
  EXPECT_FALSE(DefaultSettings().IsBlacklistedTag("a"));
}

// The rest of a matching word collapses into the ?: pg_temp_3 matches pg_temp and gives pg_temp?,
// with the dot ending the word. temp_y stays, since a given list replaces the defaults instead of
// adding to them.
TEST(Digests, CollapsiblePrefixes) {
  // Prefixes are written as configured and matched without regard to case.
  EXPECT_EQ(
      Normalise("select * from TMP_abc, pg_temp_3.x, temp_y", Agent(2048, "= ", {"Tmp_", "pg_temp"})).digest,
      "select * from Tmp_?, pg_temp?.x, temp_y");
  EXPECT_EQ(Normalise("select * from tmp_abc", Agent(2048, "= ", {})).digest, "select * from tmp_abc");
  // An empty prefix matches every word.
  EXPECT_EQ(Normalise("select a, x_1 from t", Agent(2048, "= ", {"x_", ""})).digest, "? ?, x_? ? ?");
}

TEST(Digests, NestingDepthIsBounded) {
  // Far deeper than any real statement: must not exhaust the stack.
  std::string sql;
  for (int k = 0; k < 20000; ++k) sql += "(select ";
  sql += "1";
  // No limit, so the scan cannot stop early on length and has to deal with the full depth.
  auto got = Normalise(sql, Agent(-1));
  EXPECT_EQ(got.verb, "select");
  EXPECT_EQ(got.digest.substr(0, 16), "(select (select ");
}

// 0x0006 is 2 + 4, pgsql and ansi_quotes. 0x01FF sets nine bits, of which seven have names; 0x0180
// holds the two without one, which print as nothing.
TEST(SqlDigestFlags, String) {
  EXPECT_EQ(SqlDigestFlags(0).String(), "");
  EXPECT_EQ(pgsql::digestFlags.bits, 0x0006);
  EXPECT_EQ(pgsql::digestFlags.String(), "pgsql | ansi_quotes");
  EXPECT_EQ(SqlDigestFlags(0x01FF).String(),
            "mysql | pgsql | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_update_columns | strip_update_columns_ontruncate");
  EXPECT_EQ(SqlDigestFlags(0x0180).String(), "");
}

// Leading spaces, parentheses and a closed exclamation-mark comment are skipped, then a word is
// read that must begin with a letter: my_func is a verb, _x is not. A question mark or parenthesis
// ends the word.
TEST(Verb, FromDigest) {
  const std::pair<const char*, const char*> cases[] = {
      {"((select ?))", "select"},
      {"?", ""},
      {"1", ""},
      {"select?", "select"},
      {"my_func(?)", "my_func"},
      {"(values (?))", "values"},
      {"\"t\"", ""},
      {";", ""},
      {"/*! x */ select", "select"},
      {"/*! x", ""},
      {"_x", ""},
      {"", ""},
      {"  (  (begin", "begin"},
      {"set x", "set"},
  };
  for (const auto& [d, v] : cases) EXPECT_EQ(getVerb(d), v) << d;
  // A DEL or non-ASCII byte right behind the word voids the verb instead of ending it.
  EXPECT_EQ(getVerb("select\x7f"), "");
  EXPECT_EQ(getVerb("select\xc3\xa9"), "");
}

// The id is the first 8 bytes of the MD5 read as a big-endian number, and the string and byte
// versions must agree on it.
TEST(QueryId, Md5Prefix) {
  EXPECT_EQ(IDFromString("select ?"), 2297178444777331597ull);
  const uint8_t bytes[] = {'s', 'e', 'l', 'e', 'c', 't', ' ', '?'};
  EXPECT_EQ(IDFromBytes(bytes), 2297178444777331597ull);
  EXPECT_NE(IDFromString("select ?"), IDFromString("select !"));
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ull);  // MD5 of nothing: d41d8cd98f00b204...
  EXPECT_EQ(IDFromString("function oid 957"), IDFromString(std::string("function oid ") + "957"));
}

// The remembered ids must always be the ids: across more families than slots (so slots are
// overwritten), repeats, texts too long to keep, and each thread with its own memory.
TEST(QueryId, CachedIdsEqualComputedIds) {
  auto check = [] {
    std::vector<std::string> texts = {"", "select ?", std::string(513, 'x'), std::string(512, 'y')};
    for (int i = 0; i < 1000; ++i) texts.push_back("select c" + std::to_string(i) + " from t where id = ?");
    // The first round fills the memory; later rounds meet ids that are still there and ids whose
    // slot another text has taken.
    for (int round = 0; round < 3; ++round)
      for (const auto& t : texts) ASSERT_EQ(CachedIDFromString(t), IDFromString(t)) << t;
  };
  // Both threads run the same texts at once, so memory shared between them could show up as a
  // wrong id. A failed ASSERT returns from check alone, so join is still reached; destroying a
  // std::thread that was not joined would end the process.
  std::thread other(check);
  check();
  other.join();
}

}  // namespace
}  // namespace zurid::digest
