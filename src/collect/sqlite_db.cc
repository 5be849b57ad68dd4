/*
 * Converts loosely typed SQL values to plain C++ types and implements the Db interface on one
 * SQLite connection. OpenSqlite prepares the file, opens the connection and hands it to a
 * SqliteDb, which then owns it. Exec and Query both go through prepare, which looks up or compiles
 * a statement in a cache keyed by SQL text, binds the parameters and returns it ready to step;
 * they reset it when done so the next call can reuse it. Script bypasses the cache.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "collect/sql.h"

namespace zurid::collect {

// Falls back by stored type: 2.9 truncates to 2, the text "12abc" parses to 12, and text without a
// leading number, a blob or a null gives 0.
int64_t AsInt(const SqlValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double AsDouble(const SqlValue& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// Blob bytes come back unchanged, and a null becomes an empty string.
std::string AsText(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

namespace {

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  ~SqliteDb() override {
    // Statements must be finalized first: sqlite3_close refuses with SQLITE_BUSY while any remain,
    // and the connection would stay open.
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  Dialect dialect() const override { return Dialect::sqlite; }

  util::Result<void> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    auto st = prepare(sql, params);
    if (!st) return std::unexpected(st.error());
    int rc;
    // Rows are discarded, so a statement that returns some still runs to its end.
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    }
    // Resetting before the error check leaves the cached statement reusable after a failure too;
    // the connection keeps the step's error message for fail().
    sqlite3_reset(*st);
    if (rc != SQLITE_DONE) return fail();
    return {};
  }

  util::Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    auto st = prepare(sql, params);
    if (!st) return std::unexpected(st.error());
    std::vector<SqlRow> rows;
    int rc;
    // All rows are copied out before returning, because SQLite's column pointers last only until
    // the next step or reset.
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(*st);
      SqlRow row(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(*st, i)) {
          case SQLITE_INTEGER:
            row[i] = static_cast<int64_t>(sqlite3_column_int64(*st, i));
            break;
          case SQLITE_FLOAT:
            row[i] = sqlite3_column_double(*st, i);
            break;
          case SQLITE_TEXT:
            row[i] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(*st, i)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(*st, i)));
            break;
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(*st, i);
            row[i] = Blob{std::string(static_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(*st, i)))};
            break;
          }
          // A NULL column keeps the default-constructed SqlValue from the row's creation.
          default:
            break;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(*st);
    if (rc != SQLITE_DONE) return std::unexpected(fail().error());
    return rows;
  }

  util::Result<void> Script(std::string_view sql) override {
    char* err = nullptr;
    // sqlite3_exec needs a terminated string, hence the copy. It runs every statement in the text,
    // while prepare compiles just the first.
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "sqlite error";
      sqlite3_free(err);
      return util::Fail("sqlite: " + m);
    }
    return {};
  }

 private:
  // The returned statement belongs to the cache, so callers must reset it but never finalize it.
  util::Result<sqlite3_stmt*> prepare(std::string_view sql, std::span<const SqlValue> params) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                             nullptr) != SQLITE_OK)
        return std::unexpected(fail().error());
      // The key is the exact SQL text and entries stay until destruction, so varying values belong
      // in params, not in the SQL.
      it = stmts_.emplace(std::string(sql), st).first;
    }
    sqlite3_stmt* st = it->second;
    // A reset keeps old bindings; without this, a call with fewer params would reuse values from
    // the previous one.
    sqlite3_clear_bindings(st);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] binds to index 1.
      const int k = static_cast<int>(i + 1);
      const SqlValue& v = params[i];
      if (auto* n = std::get_if<int64_t>(&v)) {
        sqlite3_bind_int64(st, k, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        sqlite3_bind_double(st, k, *d);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // SQLITE_STATIC makes no copy, so the caller's params must outlive the stepping. Exec and
        // Query finish stepping before they return.
        sqlite3_bind_text(st, k, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else if (auto* b = std::get_if<Blob>(&v)) {
        sqlite3_bind_blob(st, k, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(st, k);
      }
    }
    return st;
  }
  util::Result<void> fail() const { return util::Fail(std::string("sqlite: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

}  // namespace

util::Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path) {
  // What agents send (texts, configurations, profiles) is for the collector's owner only. The
  // database is made 0600 before the library opens it; its WAL and shared-memory files take the
  // database's mode when they are made, and ones left by an older run are set here.
  if (path != ":memory:" && !path.empty()) {
    // The mode given here applies only to a newly created file, so fchmod covers an existing one.
    // If this open fails, sqlite3_open_v2 below is left to report the error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking on the connection, so threads must not use one SqliteDb
  // at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after reading it.
    std::string m = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return util::Fail("sqlite: " + path + ": " + m);
  }
  // Readers (the views, another process) go on while the collector writes.
  sqlite3_busy_timeout(db, 5000);
  auto out = std::make_unique<SqliteDb>(db);
  if (auto r = out->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;");
      !r)
    return std::unexpected(r.error());
  return std::unique_ptr<Db>(std::move(out));
}

}  // namespace zurid::collect
