// Digest + verb + tags + query id per statement, as the decoder runs them: the statement is
// copied into a reused scratch buffer (the normaliser works in place), the tag list is reused.
// Corpora: the statement texts of the reference captures when they are present, pgbench's
// statements otherwise, about-100-byte statements, and long statements of 10 and 100 KB.
// Allocations are counted through a replaced global operator new and reported per statement.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "counting_new.h"
#include "digest/ident.h"
#include "digest/pgsql_digest.h"
#include "digest/settings.h"

namespace {

using zurid::digest::Tag;

// Minimal CSV reader (quoted fields, doubled quotes, newlines inside quotes).
std::vector<std::vector<std::string>> ReadCsv(const std::string& data) {
  // One pass over the bytes with a single state flag: inside quotes, commas and line ends are
  // plain data, outside they close a field or a row.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t k = 0; k < data.size(); ++k) {
    char c = data[k];
    if (quoted) {
      if (c == '"') {
        // Looks one byte ahead to tell an escaped quote from the closing one: "a""b" becomes a"b.
        // The extra ++k skips the second quote of the pair, which would otherwise end the field.
        if (k + 1 < data.size() && data[k + 1] == '"') {
          field.push_back('"');
          ++k;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has unspecified contents, so it must be cleared before the next field
      // is collected.
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      // Carriage returns outside quotes are dropped, so CRLF files parse like LF files; inside
      // quotes they are kept as data.
      row.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  return rows;
}

std::vector<std::string> FixtureStatements() {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = ZURID_FIXTURES_DIR;
  // The error_code overload reports a missing directory as false instead of throwing, and the
  // empty result makes BM_Fixtures fall back to the pgbench statements.
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".events.csv")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto rows = ReadCsv(ss.str());
    if (rows.empty()) continue;
    // Columns are found by their header names, so their order in the file does not matter; -1
    // marks a missing one and the whole file is then skipped.
    int ev = -1, text = -1;
    for (size_t k = 0; k < rows[0].size(); ++k) {
      if (rows[0][k] == "event") ev = static_cast<int>(k);
      if (rows[0][k] == "text") text = static_cast<int>(k);
    }
    if (ev < 0 || text < 0) continue;
    for (size_t r = 1; r < rows.size(); ++r) {
      const auto& row = rows[r];
      // Checking against the larger index covers both lookups below; shorter rows, such as the
      // single empty field of a blank line, are skipped.
      if (static_cast<int>(row.size()) <= std::max(ev, text)) continue;
      const std::string& kind = row[ev];
      if (kind == "statement" || kind == "execute" || kind == "execute_fetch_from") out.push_back(row[text]);
    }
  }
  return out;
}

const std::vector<std::string>& PgbenchStatements() {
  // Holds the same statements with literals and with $n parameters, so both forms are normalised
  // in one corpus.
  static const std::vector<std::string> v = {
      "BEGIN;",
      "UPDATE pgbench_accounts SET abalance = abalance + -4035 WHERE aid = 71291;",
      "SELECT abalance FROM pgbench_accounts WHERE aid = 71291;",
      "UPDATE pgbench_tellers SET tbalance = tbalance + -4035 WHERE tid = 7;",
      "UPDATE pgbench_branches SET bbalance = bbalance + -4035 WHERE bid = 1;",
      "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (7, 1, 71291, -4035, "
      "CURRENT_TIMESTAMP);",
      "END;",
      "UPDATE pgbench_accounts SET abalance = abalance + $1 WHERE aid = $2",
      "SELECT abalance FROM pgbench_accounts WHERE aid = $1",
      "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP)",
  };
  return v;
}

// Statements of about 100 bytes, the common case on a busy server.
const std::vector<std::string>& HundredByteStatements() {
  static const std::vector<std::string> v = {
      "SELECT id, owner, balance FROM accounts WHERE id = 42 AND status = 'open' ORDER BY id LIMIT 10;",
      "UPDATE pgbench_accounts SET abalance = abalance + -4035 WHERE aid = 71291 /* app=bench user=b */",
      "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (7, 1, 71291, -4035, now());",
      "SELECT u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id WHERE u.id IN (1, 2, 3)",
  };
  return v;
}

// Yields four statements, a many-row INSERT and a long IN list for each size. The length is tested
// before each append, so a statement ends slightly above its target size.
std::vector<std::string> LongStatements() {
  std::vector<std::string> v;
  for (size_t size : {10000u, 100000u}) {
    std::string s = "INSERT INTO events (id, kind, payload, created_at) VALUES ";
    for (int k = 0; s.size() < size; ++k) {
      s.append("(").append(std::to_string(k)).append(", 'kind_").append(std::to_string(k % 7));
      s.append("', '{\"a\": 1}', now()), ");
    }
    // Every generated row ends in a comma, so this last row is needed to complete the VALUES list;
    // the closing 0 of the IN list below does the same.
    s += "(0, 'x', '{}', now())";
    v.push_back(s);
    std::string w = "SELECT * FROM t WHERE id IN (";
    for (int k = 0; w.size() < size; ++k) w.append(std::to_string(k * 7919)).append(", ");
    w += "0) AND name = 'x'";
    v.push_back(w);
  }
  return v;
}

// Cycles through the corpus, one statement per iteration. The library chooses the iteration count,
// so a run can stop partway through a cycle, and the averages are over the statements run: six
// iterations on a corpus of four count the first two twice.
void RunCorpus(benchmark::State& state, const std::vector<std::string>& corpus, int64_t maxLen) {
  if (corpus.empty()) {
    state.SkipWithError("empty corpus");
    return;
  }
  const auto settings =
      *zurid::digest::Settings::Make(maxLen, "= ", zurid::digest::DefaultDigestPrefixes(), {});
  std::string scratch;
  // Larger than the longest generated statement, about 100 KB, so copying those into scratch does
  // not allocate inside the measured loop.
  scratch.reserve(256 * 1024);
  std::vector<Tag> tags;
  tags.reserve(16);
  uint64_t bytes = 0, stmts = 0, sink = 0;
  // Read after the buffers are reserved, so that their setup is not charged to the statements.
  uint64_t allocsBefore = zurid::bench::Allocations();
  size_t k = 0;
  for (auto _ : state) {
    const std::string& sql = corpus[k];
    if (++k == corpus.size()) k = 0;
    // Copied afresh each time because Digest rewrites its input; the corpus must stay intact for
    // the next cycle.
    scratch.assign(sql);
    tags.clear();
    auto r =
        zurid::digest::pgsql::Digest(settings, std::span<char>(scratch.data(), scratch.size()), {}, &tags);
    // Uses the digest and the verb, so the work behind them cannot be optimised away once sink is
    // passed to DoNotOptimize.
    sink += zurid::digest::IDFromString(r.digest) + r.verb.size();
    bytes += sql.size();
    ++stmts;
  }
  // Read before the counters are filled in, since adding entries to that map allocates too.
  uint64_t allocs = zurid::bench::Allocations() - allocsBefore;
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(stmts));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_per_stmt"] = stmts ? double(allocs) / double(stmts) : 0;
  state.counters["avg_bytes"] = stmts ? double(bytes) / double(stmts) : 0;
}

void BM_Fixtures(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the files from being read and parsed again.
  static const std::vector<std::string> corpus = FixtureStatements();
  if (corpus.empty()) {
    RunCorpus(state, PgbenchStatements(), 2048);  // captures absent: pgbench's statements
    return;
  }
  RunCorpus(state, corpus, 2048);
}
BENCHMARK(BM_Fixtures);

void BM_Pgbench(benchmark::State& state) { RunCorpus(state, PgbenchStatements(), 2048); }
BENCHMARK(BM_Pgbench);

void BM_Hundred(benchmark::State& state) { RunCorpus(state, HundredByteStatements(), 2048); }
BENCHMARK(BM_Hundred);

void BM_Long(benchmark::State& state) {
  static const std::vector<std::string> corpus = LongStatements();
  // The argument is passed on as maxLen; 2048 matches the other corpora, so those results can be
  // compared directly.
  RunCorpus(state, corpus, state.range(0));
}
BENCHMARK(BM_Long)->Arg(2048)->Arg(-1);

// The id alone, for comparison.
void BM_IdOnly(benchmark::State& state) {
  // Already in normalised form, so the loop measures only the hashing of a short digest text,
  // without the copy and normalising that RunCorpus includes.
  std::string d = "select abalance from pgbench_accounts where aid=?";
  uint64_t sink = 0;
  for (auto _ : state) sink += zurid::digest::IDFromString(d);
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdOnly);

}  // namespace
