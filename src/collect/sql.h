#pragma once
// The little the store needs from a SQL database: statements with positional parameters ("?"),
// rows back as values, transactions. Two back ends: SQLite (embedded) and PostgreSQL (libpq).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace zurid::collect {

// Bytes that need not be text (sample texts arrive as bytes).
struct Blob {
  std::string bytes;
};

using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using SqlRow = std::vector<SqlValue>;

int64_t AsInt(const SqlValue& v);
double AsDouble(const SqlValue& v);
std::string AsText(const SqlValue& v);  // text or blob bytes

enum class Dialect { sqlite, postgres };

class Db {
 public:
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement (prepared once per text and kept).
  virtual util::Result<void> Exec(std::string_view sql, std::span<const SqlValue> params = {}) = 0;
  virtual util::Result<std::vector<SqlRow>> Query(std::string_view sql,
                                                  std::span<const SqlValue> params = {}) = 0;
  // Statements without parameters, several separated by ';' (schema).
  virtual util::Result<void> Script(std::string_view sql) = 0;
};

util::Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path);
util::Result<std::unique_ptr<Db>> OpenPostgres(const std::string& uri);

}  // namespace zurid::collect
