// da-zurid-events over capture files: the project's own recordings (with the events they must
// decode to) and, where present, the reference captures with the server's ground truth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "events_tool.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kTestdata = fs::path(ZURID_SOURCE_DIR) / "testdata/pgsql";
const fs::path kFixtures = ZURID_FIXTURES_DIR;

std::vector<json> runTool(const std::string& args) { return zurid::testing::RunEventsTool(args); }

std::vector<json> readJsonLines(const fs::path& f) {
  std::ifstream in(f);
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A CSV reader for the ground-truth files: quoted fields may hold commas, quotes and newlines.
std::vector<std::map<std::string, std::string>> readCsv(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"')
        rows.back().back() += '"', ++i;
      else if (c == '"')
        quoted = false;
      else
        rows.back().back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else if (c != '\r') {
      rows.back().back() += c;
    }
  }
  std::vector<std::map<std::string, std::string>> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != rows[0].size()) continue;
    std::map<std::string, std::string> m;
    for (size_t k = 0; k < rows[0].size(); ++k) m[rows[0][k]] = rows[r][k];
    out.push_back(std::move(m));
  }
  return out;
}

std::string port(const json& e) {
  std::string o = e["origin"];
  return o.substr(o.rfind(':') + 1);
}

bool isNotification(const json& e) {
  return e["action"] == "execute" && e["cursor"] == true && std::string(e["digest"]).starts_with("listen");
}

TEST(PgsqlEvents, OwnSimpleCaptureDecodesToItsEvents) {
  auto got = runTool("--binding 127.0.0.1:55432 " + (kTestdata / "simple.pcap").string());
  auto want = readJsonLines(kTestdata / "simple.events.jsonl");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "event " << i;

  // Facts of the recorded session, independent of the expected file.
  std::multiset<std::string> errors;
  std::set<std::string> users;
  for (auto& e : got) {
    if (!std::string(e["error"]).empty()) errors.insert(e["error"]);
    users.insert(std::string(e["user"]) + "@" + std::string(e["database"]));
    EXPECT_GE(e["duration_ns"].get<int64_t>(), 0);
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"42P01", "22012", "23505"}));
  // Two rejected logins (wrong password, unknown database) give no events.
  EXPECT_EQ(users, (std::set<std::string>{"app@corpus"}));
  auto byText = [&](std::string_view prefix) -> const json& {
    for (const auto& e : got)
      if (std::string(e["text"]).starts_with(prefix)) return e;
    ADD_FAILURE() << "no event with a text starting " << prefix;
    static const json none = json::object();
    return none;
  };
  EXPECT_EQ(byText("INSERT INTO items VALUES (1, 'alpha', 10)")["affected_rows"], 3);  // INSERT 0 3
  EXPECT_EQ(byText("/* app=web user=bob */")["tags"], json::parse(R"([["app","web"],["user","bob"]])"));
  const json& exec = byText("EXECUTE getitem(3)");
  EXPECT_EQ(exec["action"], "execute");
  EXPECT_EQ(exec["query_id"], byText("PREPARE getitem AS")["query_id"]);  // carries the PREPARE's id
  EXPECT_EQ(byText("SELECT 1 AS a; SELECT 2 AS b")["affected_rows"], 2);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const json& e) {
    return isNotification(e) && std::string(e["digest"]).find("jobs") != std::string::npos;
  })) << "the notification on \"jobs\"";
}

TEST(PgsqlEvents, OwnExtendedCaptureDecodesToItsEvents) {
  auto got = runTool("--binding 127.0.0.1:55432 " + (kTestdata / "extended.pcap").string());
  auto want = readJsonLines(kTestdata / "extended.events.jsonl");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "event " << i;
  // pgbench -M prepared -S -t 5: one "prepare", then five executions with the bound aid.
  int executes = 0;
  for (auto& e : got) {
    if (e["action"] != "execute" || e["user"] != "bench") continue;
    std::string text = e["text"];
    EXPECT_EQ(text.find('$'), std::string::npos) << text;  // every placeholder replaced
    ++executes;
  }
  EXPECT_EQ(executes, 5 + 2 * 7);
}

TEST(PgsqlEvents, CaptureModesGiveTheSameEvents) {
  for (const char* name : {"simple.pcap", "extended.pcap"}) {
    auto file = (kTestdata / name).string();
    auto sync = runTool("--binding 127.0.0.1:55432 " + file);
    for (const char* mode : {"async", "auto"}) {
      auto other = runTool(std::string("--capture-mode ") + mode + " --binding 127.0.0.1:55432 " + file);
      // Connections may interleave differently; per connection the order is fixed.
      std::map<std::string, std::vector<json>> a, b;
      for (auto& e : sync) a[e["origin"]].push_back(e);
      for (auto& e : other) b[e["origin"]].push_back(e);
      EXPECT_EQ(a, b) << mode << " " << name;
    }
  }
}

// Statements whose segments arrive out of order, with a retransmission cutting the same bytes
// anew across the old segment boundaries (every order of three segments, an overlap across
// each boundary and across both, at each point of the sequence), on 20 connections at once:
// every statement is reported once, in both capture modes.
TEST(PgsqlEvents, ReorderedAndRecutSegmentsLoseNothing) {
  const fs::path pcap = fs::temp_directory_path() / ("zurid-perturbed-" + std::to_string(getpid()) + ".pcap");
  const std::string gen = std::string("python3 ") + ZURID_SOURCE_DIR + "/bench/gen-pgsql-capture perturbed " +
                          pcap.string() + " --conns 20 --count 1000";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
  for (const char* mode : {"sync", "async"}) {
    auto events =
        runTool(std::string("--capture-mode ") + mode + " --binding 127.0.0.1:55432 " + pcap.string());
    std::set<std::string> statements;
    for (auto& e : events) statements.insert(e["text"].get<std::string>());
    EXPECT_EQ(events.size(), 20000u) << mode;
    EXPECT_EQ(statements.size(), 20000u) << mode;
  }
  fs::remove(pcap);
}

// "$1 = '10', $2 = NULL" from the server log's detail column, put in place of the placeholders
// the way the decoder rebuilds texts (NULL leaves nothing, quotes as the log gives them).
std::string substitute(const std::string& text, const std::string& detail) {
  std::map<int, std::string> vals;
  for (size_t at = detail.find('$'); at != std::string::npos; at = detail.find(", $", at)) {
    if (detail[at] == ',') at += 2;
    size_t eq = detail.find(" = ", at);
    if (eq == std::string::npos) break;
    int n = std::stoi(detail.substr(at + 1, eq - at - 1));
    size_t v = eq + 3;
    if (detail.compare(v, 4, "NULL") == 0) {
      vals[n] = "";
      at = v + 4;
    } else {
      size_t end = v + 1;
      while (end < detail.size() &&
             !(detail[end] == '\'' && (end + 1 == detail.size() || detail[end + 1] == ',')))
        ++end;
      vals[n] = detail.substr(v, end - v + 1);
      at = end + 1;
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1]))) {
      size_t j = i + 1;
      while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
      out += vals[std::stoi(text.substr(i + 1, j - i - 1))];
      i = j - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A session that used the extended protocol: one "execute" event per Execute on the wire that
// the decoder could pair with an answer (at least every execution the server ran, at most every
// Execute message); for pgbench, exactly the executions, with the texts the server ran.
void compareExtendedSession(std::map<std::string, std::string>& s,
                            std::vector<std::map<std::string, std::string>>& log,
                            const std::vector<json>& evs, size_t executeMessages) {
  std::vector<std::string> ran;
  std::multiset<std::string> wantErrors, gotErrors;
  for (auto& r : log) {
    if (r["event"].starts_with("execute")) ran.push_back(substitute(r["text"], r["detail"]));
    if (r["event"] == "error" || r["event"] == "fatal") wantErrors.insert(r["sqlstate"]);
  }
  std::vector<std::string> executed;
  for (auto& e : evs) {
    EXPECT_EQ(e["user"], s["user"]);
    EXPECT_EQ(e["database"], s["database"]);
    if (e["action"] == "execute" && !isNotification(e)) executed.push_back(e["text"]);
    std::string err = e["error"];
    if (!err.empty()) gotErrors.insert(err);
  }
  EXPECT_GE(executed.size(), ran.size());
  EXPECT_LE(executed.size(), executeMessages);
  if (s["application_name"] == "pgbench") {
    EXPECT_EQ(executed, ran);
  }
  // Errors answering Bind have no pending command to land on; every other one is seen.
  for (auto& e : gotErrors) EXPECT_TRUE(wantErrors.contains(e)) << e;
}

// The reference captures against the server's own record of each session.
void compareWithGroundTruth(const std::string& name, const std::string& binding,
                            const std::string& mode = "sync") {
  if (!fs::exists(kFixtures / (name + ".pcap"))) GTEST_SKIP() << "no reference captures";
  auto events = runTool("--capture-mode " + mode + " --binding " + binding + " " +
                        (kFixtures / (name + ".pcap")).string());
  std::map<std::string, std::vector<json>> byPort;
  for (auto& e : events) byPort[port(e)].push_back(e);

  std::map<std::string, std::vector<std::map<std::string, std::string>>> log;
  for (auto& r : readCsv(kFixtures / (name + ".events.csv"))) log[r["client_port"]].push_back(r);

  // Execute messages on the wire per client port, from the independent decode beside the capture.
  std::map<std::string, size_t> executeMessages;
  {
    fs::path tsv = kFixtures / (name + ".tshark_msgs.tsv");
    std::string cmd = fs::exists(tsv) ? "cat " + tsv.string() : "gzip -dc " + tsv.string() + ".gz";
    FILE* f = popen(cmd.c_str(), "r");
    char line[1 << 16];
    while (f && fgets(line, sizeof line, f)) {
      std::vector<std::string> cols;
      std::string cur;
      for (char* c = line; *c && *c != '\n'; ++c) {
        if (*c == '\t')
          cols.push_back(cur), cur.clear();
        else
          cur += *c;
      }
      cols.push_back(cur);
      if (cols.size() > 9 && cols[7] == "F" && cols[9] == "Execute") ++executeMessages[cols[4]];
    }
    if (f) pclose(f);
  }
  for (auto& s : readCsv(kFixtures / (name + ".sessions.csv"))) {
    const std::string p = s["client_port"];
    const auto& evs = byPort[p];
    SCOPED_TRACE(name + " port " + p + " kind " + s["kind"]);
    if (s["kind"] != "session" || s["ssl"] != "no") {
      EXPECT_TRUE(evs.empty());  // rejected, unauthenticated or encrypted: nothing to see
      continue;
    }
    bool extended = false;
    int syntaxErrors = 0;
    std::multiset<std::string> wantErrors, gotErrors;
    for (auto& r : log[p]) {
      if (r["event"].starts_with("execute") || r["event"] == "fastpath") extended = true;
      if (r["event"] == "error" || r["event"] == "fatal") wantErrors.insert(r["sqlstate"]);
      if (r["event"] == "error" && r["sqlstate"] == "42601") ++syntaxErrors;
    }
    if (extended) {
      compareExtendedSession(s, log[p], evs, executeMessages[p]);
      continue;
    }
    size_t queries = 0;
    for (auto& e : evs) {
      EXPECT_EQ(e["user"], s["user"]);
      EXPECT_EQ(e["database"], s["database"]);
      EXPECT_EQ(e["connection_id"], s["pid"]);
      if (isNotification(e)) continue;
      ++queries;
      std::string err = e["error"];
      for (size_t at = 0; !err.empty();) {
        size_t us = err.find('_', at);
        gotErrors.insert(err.substr(at, us == std::string::npos ? std::string::npos : us - at));
        if (us == std::string::npos) break;
        at = us + 1;
      }
    }
    // One event per Query message: every logged statement, plus syntax errors, which the
    // server logs only as errors.
    EXPECT_EQ(queries, std::stoul(s["n_statements"]) + syntaxErrors);
    EXPECT_EQ(gotErrors, wantErrors);
  }
}

TEST(PgsqlEvents, ReferenceSimple) { compareWithGroundTruth("simple", "127.0.0.1:55432"); }
TEST(PgsqlEvents, ReferenceAuth) { compareWithGroundTruth("auth", "127.0.0.1:55432"); }
TEST(PgsqlEvents, ReferenceExtended) { compareWithGroundTruth("extended", "127.0.0.1:55432"); }
TEST(PgsqlEvents, ReferenceMixedIPv6) { compareWithGroundTruth("mixed_ipv6", "127.0.0.1:55432,[::1]:55432"); }
TEST(PgsqlEvents, ReferenceAsync) {
  compareWithGroundTruth("extended", "127.0.0.1:55432", "async");
  compareWithGroundTruth("mixed_ipv6", "127.0.0.1:55432,[::1]:55432", "async");
}

}  // namespace
