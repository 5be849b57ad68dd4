/*
 * Implements the Db interface on one PostgreSQL connection through libpq. OpenPostgres connects,
 * hands the connection to a PgDb and sets the client encoding. Exec and Query both go through
 * run(), which prepares each distinct SQL text once, converts the parameters and returns a result
 * that its caller must clear; Script sends its text unprepared. Results are asked for as text and
 * turned back into typed values by column type.
 */
#include <libpq-fe.h>

#include <map>

#include "collect/sql.h"

namespace zurid::collect {
namespace {

// Column type ids of the built-in types we read back.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kBytea = 17;

// Text columns must hold valid UTF-8 without NUL; what arrives from the network need not. Bad
// bytes become U+FFFD instead of failing the whole batch.
std::string validText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // A len left at 0 marks a byte that cannot start a character: NUL, a stray continuation byte,
    // 0xc0 and 0xc1 (overlong forms) and anything above 0xf4.
    std::size_t len = 0;
    if (c >= 0x01 && c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok && len == 3) {
      // The last byte is left out, since its six bits cannot move the value across these bounds.
      // ED A0 80 gives 0xd800, a surrogate, and is refused.
      const unsigned cp = (c & 0x0fu) << 12 | (p[i + 1] & 0x3fu) << 6;
      ok = cp >= 0x800 && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok && len == 4) {
      // F4 90 80 80 gives 0x110000, past the last code point, and F0 8F 80 80 gives 0xf000, which
      // belongs in three bytes; both are refused.
      const unsigned cp = (c & 0x07u) << 18 | (p[i + 1] & 0x3fu) << 12;
      ok = cp >= 0x10000 && cp <= 0x10ffff;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a broken one is kept. ED A0 80
      // becomes three replacement characters.
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

std::string unhex(const char* s, std::size_t n) {
  std::string out;
  // In the server's hex form, \x4a6b stands for the two bytes 4a and 6b. Text without the prefix
  // is returned as it is.
  if (n < 2 || s[0] != '\\' || s[1] != 'x') return std::string(s, n);
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 2; i + 1 < n; i += 2) out.push_back(static_cast<char>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// Owns the connection and closes it; the prepared statements named in names_ live no longer than
// that connection.
class PgDb final : public Db {
 public:
  explicit PgDb(PGconn* c) : c_(c) {}
  ~PgDb() override { PQfinish(c_); }
  Dialect dialect() const override { return Dialect::postgres; }

  util::Result<void> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    auto r = run(sql, params);
    if (!r) return std::unexpected(r.error());
    PQclear(*r);
    return {};
  }

  util::Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    auto r = run(sql, params);
    if (!r) return std::unexpected(r.error());
    PGresult* res = *r;
    std::vector<SqlRow> rows;
    const int nr = PQntuples(res), nf = PQnfields(res);
    rows.reserve(static_cast<std::size_t>(nr));
    for (int i = 0; i < nr; ++i) {
      SqlRow row(static_cast<std::size_t>(nf));
      for (int j = 0; j < nf; ++j) {
        // PQgetvalue gives an empty string for NULL too, so only this check tells the two apart.
        if (PQgetisnull(res, i, j)) continue;
        const char* v = PQgetvalue(res, i, j);
        const auto len = static_cast<std::size_t>(PQgetlength(res, i, j));
        switch (PQftype(res, j)) {
          case kInt8:
          case kInt4:
          case kInt2:
            row[j] = static_cast<int64_t>(std::strtoll(v, nullptr, 10));
            break;
          case kFloat4:
          case kFloat8:
          case kNumeric:
            // A numeric also becomes a double, which keeps about 15 to 17 significant digits;
            // PostgreSQL's sum() of a bigint column is one such result.
            row[j] = std::strtod(v, nullptr);
            break;
          case kBytea:
            row[j] = Blob{unhex(v, len)};
            break;
          default:
            row[j] = std::string(v, len);
        }
      }
      rows.push_back(std::move(row));
    }
    // Cell pointers lead into the result, so it is cleared only after the cells have been copied.
    PQclear(res);
    return rows;
  }

  util::Result<void> Script(std::string_view sql) override {
    // The text may hold several statements; PQexec stops at the first that fails and returns the
    // last result it got. The copy supplies the terminating NUL.
    PGresult* r = PQexec(c_, std::string(sql).c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string m = PQresultErrorMessage(r);
      PQclear(r);
      return util::Fail("postgresql: " + m);
    }
    PQclear(r);
    return {};
  }

 private:
  util::Result<PGresult*> run(std::string_view sql, std::span<const SqlValue> params) {
    // The cache is keyed by the whole SQL text and never shrinks, so varying values belong in
    // params, not in the text.
    auto it = names_.find(sql);
    if (it == names_.end()) {
      // "?" placeholders become "$1", "$2", ... (our statements hold no "?" elsewhere).
      std::string text;
      // "a = ? AND b = ?" becomes "a = $1 AND b = $2".
      int k = 0;
      for (char ch : sql) {
        if (ch == '?') {
          // (appended in two steps: GCC 12 warns wrongly about "literal" + std::string)
          text += '$';
          text += std::to_string(++k);
        } else {
          text.push_back(ch);
        }
      }
      std::string name = "s";
      name += std::to_string(names_.size());
      PGresult* p = PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) {
        std::string m = PQresultErrorMessage(p);
        PQclear(p);
        return util::Fail("postgresql: " + m);
      }
      PQclear(p);
      // Stored only after a successful prepare, so a text that failed is prepared again next time,
      // and the name it tried is still free.
      it = names_.emplace(std::string(sql), std::move(name)).first;
    }
    // Sized once up front: values keeps pointers into texts, which growing the vector would
    // invalidate.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        values[i] = nullptr;
        continue;
      }
      if (auto* b = std::get_if<Blob>(&v)) {
        values[i] = b->bytes.data();
        lengths[i] = static_cast<int>(b->bytes.size());
        // Format 1 is binary and goes by the length, so the bytes may hold NUL. For text
        // parameters the length is ignored and the first NUL ends the value.
        formats[i] = 1;
        continue;
      }
      if (auto* s = std::get_if<std::string>(&v)) {
        texts[i] = validText(*s);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        texts[i] = std::to_string(*n);
      } else if (auto* d = std::get_if<double>(&v)) {
        char buf[32];
        // 17 significant digits bring a double back exactly; a longest form such as
        // -1.7976931348623157e+308 has 24 characters and fits.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        texts[i] = buf;
      }
      values[i] = texts[i].c_str();
    }
    PGresult* r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(params.size()), values.data(),
                                 lengths.data(), formats.data(), 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string m = PQresultErrorMessage(r);
      PQclear(r);
      return util::Fail("postgresql: " + m);
    }
    return r;
  }

  PGconn* c_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace

util::Result<std::unique_ptr<Db>> OpenPostgres(const std::string& uri) {
  PGconn* c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    // A failed connection still has an object to free, and no PgDb owns it yet.
    PQfinish(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return util::Fail("postgresql: " + m);
  }
  auto db = std::make_unique<PgDb>(c);
  // Notices (e.g. "relation already exists, skipping") are not ours to print.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (auto r = db->Script("SET client_encoding = 'UTF8'"); !r) return std::unexpected(r.error());
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace zurid::collect
