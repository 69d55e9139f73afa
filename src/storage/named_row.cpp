/*
 * Reads the current row of an SQLite statement by column name, and runs a query from borrowing a
 * connection to its last row. Names are mapped to positions once, when a NamedRow is built; each
 * read then goes through `column` and looks at whichever row the statement is on. Failures travel
 * as a Result, so `on_row` can return a bad read and end the loop.
 */
#include "storage/named_row.hpp"

#include "storage/read_pool.hpp"
#include "storage/sqlite.hpp"

namespace orvane::storage {

namespace {

constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH

// An optional minus, then at least one digit: "-12" passes, while "", "-", "+5" and "1.0" fail.
// The text form is judged, so a stored text of "42" also counts as an integer.
bool is_integer_text(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

OrvaneError null_in(std::string_view name) {
  return OrvaneError::storage(kSqliteMismatch, "Invalid column type Null at column " + std::string(name));
}

}  // namespace

NamedRow::NamedRow(const sqlite::Statement& stmt) : stmt_(stmt) {
  // When two columns share a name, `emplace` keeps the first, so the leftmost one is read.
  for (int i = 0; i < stmt.column_count(); ++i) index_.emplace(stmt.column_name(i), i);
}

Result<std::optional<std::string>> NamedRow::optional_text(std::string_view name) const {
  auto at = column(name);
  if (!at) return fail(at.error());
  return stmt_.column_optional_text(*at);
}

Result<std::string> NamedRow::text(std::string_view name) const {
  auto value = optional_text(name);
  if (!value) return fail(value.error());
  if (!*value) return fail(null_in(name));
  return std::move(**value);
}

Result<std::int64_t> NamedRow::integer(std::string_view name) const {
  auto at = column(name);
  if (!at) return fail(at.error());
  if (stmt_.column_is_null(*at)) return fail(null_in(name));
  if (!is_integer_text(stmt_.column_text(*at)))
    return fail(OrvaneError::storage(kSqliteMismatch, "Invalid column type at column " + std::string(name)));
  return stmt_.column_int64(*at);
}

Result<int> NamedRow::column(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return fail(OrvaneError::storage(kSqliteMismatch, "Invalid column name: " + std::string(name)));
  return it->second;
}

runtime::Task<Result<void>> for_each_row(read_pool::ReadPool& pool, std::string_view sql,
                                         std::vector<nlohmann::json> params, RowFn on_row) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return fail(std::move(lease.error()));
  // Declared after the lease, so the statement is destroyed before the connection returns to the
  // pool.
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) co_return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_all_json(params); !bound) co_return fail(std::move(bound.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return Result<void>{};
    if (auto taken = on_row(*stmt); !taken) co_return fail(std::move(taken.error()));
  }
}

}  // namespace orvane::storage
