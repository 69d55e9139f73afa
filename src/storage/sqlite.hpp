// Thin RAII wrapper over the SQLite C API: a connection, a prepared statement
// and the binding of JSON parameters. Every failure becomes
// OrvaneError::Storage carrying SQLite's extended result code and message.
// SQL text given here always comes from the code; values travel only as "?"
// parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::storage::sqlite {

enum class OpenMode : std::uint8_t { ReadWriteCreate, ReadOnly };

inline constexpr int kBusyTimeoutMs = 5000;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Placeholders are numbered from 1, as in SQLite.
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
  // JSON parameter: null → NULL, booleans → 1/0, integers of the signed
  // 64-bit range → INTEGER, other numbers → REAL, strings → TEXT, arrays and
  // objects → their compact JSON text (members in ascending byte order).
  Result<void> bind_json(int index, const nlohmann::json& value);
  Result<void> bind_all_json(std::span<const nlohmann::json> values);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // The column's text in place: valid until the next step, reset or read of
  // the same column as another type.
  std::string_view column_text_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::string column_name(int column) const;
  // The text of this statement as prepared.
  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  OrvaneError error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct StatementCache;

// A statement lent by its connection's cache; reset and unbound when it goes
// back. A text already lent out is lent as a fresh statement of its own.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement* lent, bool* in_use) : stmt_(lent), in_use_(in_use) {}
  explicit CachedStatement(Statement owned);

  Statement owned_;
  Statement* stmt_ = nullptr;
  bool* in_use_ = nullptr;
};

class Connection {
 public:
  // Opens with foreign keys on and a 5 s busy time-out. ReadOnly needs the
  // file to exist; ReadWriteCreate creates it.
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  explicit operator bool() const { return db_ != nullptr; }

  Result<Statement> prepare(std::string_view sql);
  // One statement, prepared on the first use of its text and kept for the
  // next (the least recently used of 64 texts is let go). Text holding a
  // second statement is refused, once per text.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  // Prepares the first statement of `sql` and leaves the rest in `tail`;
  // nothing when `sql` holds only white space and comments.
  Result<std::optional<Statement>> prepare_one(std::string_view sql, std::string_view& tail);
  // Runs every statement of a script, without parameters.
  Result<void> execute_script(std::string_view sql);
  // Takes the cached statement of `sql`, binds the JSON parameters in order
  // and runs it to the end; answers the number of rows it changed. Text
  // holding a second statement is refused rather than half run.
  Result<std::uint64_t> execute(std::string_view sql, std::span<const nlohmann::json> params = {});

  std::uint64_t changes() const;
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  OrvaneError last_error() const;
  void close();

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace orvane::storage::sqlite
