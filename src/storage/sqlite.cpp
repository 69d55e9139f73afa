/*
 * Runs SQL through the SQLite C API and turns its result codes into Result values. A Connection
 * prepares text into a Statement, whose parameters are bound before step or run drives it and
 * whose columns are read while a row is current. Connection::execute goes through prepare_cached,
 * which lends statements out of StatementCache; the CachedStatement destructor resets the
 * statement and marks it free again. A lent statement points into the cache, so it must be gone
 * before its connection is closed or destroyed.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::storage::sqlite {

namespace {

// With a handle, the code and message come from the connection's most recent failure and rc is not
// used, so this has to run before another SQLite call on that connection. Without one, only the
// general text for rc is available.
OrvaneError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return OrvaneError::storage(rc, sqlite3_errstr(rc));
  return OrvaneError::storage(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<void> check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(error_of(db, rc));
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalising the old statement first keeps it from leaking; for a null pointer this does
    // nothing.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

OrvaneError Statement::error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind_null(int index) { return check(db_, sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(db_, sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check(db_, sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after the call. A view whose
  // data pointer is null binds NULL, not an empty text.
  return check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Statement::bind_json(int index, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return bind_null(index);
    case Type::boolean:
      return bind_int64(index, value.get<bool>() ? 1 : 0);
    case Type::number_integer:
      return bind_int64(index, value.get<std::int64_t>());
    case Type::number_unsigned: {
      // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here and is
      // bound as INTEGER. 9223372036854775808 is one past the signed range and is bound as REAL,
      // which can lose low digits.
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return bind_int64(index, static_cast<std::int64_t>(u));
      return bind_double(index, static_cast<double>(u));
    }
    case Type::number_float:
      return bind_double(index, value.get<double>());
    case Type::string:
      return bind_text(index, value.get_ref<const std::string&>());
    case Type::binary: {
      const auto& bytes = value.get_binary();
      return check(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    }
    case Type::array:
    case Type::object:
      // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw.
      return bind_text(index, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return bind_null(index);
}

// Value i goes to placeholder i + 1. Placeholders beyond the last value keep what they had, which
// is NULL after a reset; a surplus value fails with SQLite's range error.
Result<void> Statement::bind_all_json(std::span<const nlohmann::json> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind_json(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return {};
}

// The Result tells failure from the end of the rows, so callers test it first and the bool inside
// second.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The return code only repeats a failure that step has already reported. Resetting keeps the
  // bound values, hence the separate clearing, which also frees copied texts.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const { return std::string(column_text_view(column)); }

std::string_view Statement::column_text_view(int column) const {
  // The text is fetched before its length, because fetching may convert the value and
  // sqlite3_column_bytes must count the converted form. NULL gives an empty view, so
  // column_is_null is needed to tell it from an empty text.
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is asked before the text is read, as a conversion would leave it undefined.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? std::string_view(text) : std::string_view();
}

// ---- Statement cache ----

struct StatementCache {
  static constexpr std::size_t kCapacity = 64;
  // Borrowers hold pointers to stmt and in_use. Map elements stay in place when the table
  // rehashes, so only erasing an entry would break them.
  struct Entry {
    Statement stmt;
    std::uint64_t last_use = 0;
    bool in_use = false;
  };
  // Together with std::equal_to<>, this lets find take a string_view without building a string for
  // each lookup.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  // Counts up at each loan and serves as the clock for last_use.
  std::uint64_t uses = 0;

  // Lets go of the least recently used entry that is not lent out.
  void make_room() {
    // With last uses 7, 3 and 5, where 3 is lent out, the entry with 5 goes. When all are lent out
    // nothing is erased, and the map grows past kCapacity.
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (!it->second.in_use && (victim == entries.end() || it->second.last_use < victim->second.last_use)) victim = it;
    if (victim != entries.end()) entries.erase(victim);
  }
};

CachedStatement::CachedStatement(Statement owned) : owned_(std::move(owned)), stmt_(&owned_) {}

// A statement held in owned_ changes address with the move, so stmt_ is pointed at the new owned_;
// a borrowed pointer is carried over as it is. Clearing both pointers in the source keeps its
// destructor from resetting or releasing the loan.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      stmt_(other.stmt_ == &other.owned_ ? &owned_ : other.stmt_),
      in_use_(std::exchange(other.in_use_, nullptr)) {
  other.stmt_ = nullptr;
}

CachedStatement::~CachedStatement() {
  // Reset comes before the flag is cleared, so a free entry is ready for its next use. It also
  // ends a half-read SELECT, which would otherwise keep its read transaction open.
  if (stmt_ != nullptr) stmt_->reset();
  if (in_use_ != nullptr) *in_use_ = false;
}

// ---- Connection ----

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // NOMUTEX drops SQLite's lock per connection, so two threads must not use one connection at the
  // same time.
  const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                    (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Takes ownership before rc is looked at, because a failed open can still hand back a handle
  // that must be closed.
  Connection conn(db);
  if (rc != SQLITE_OK) return fail(error_of(db, rc));
  if (auto r = check(db, sqlite3_busy_timeout(db, kBusyTimeoutMs)); !r) return fail(r.error());
  int enabled = 0;
  if (auto r = check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled)); !r) return fail(r.error());
  // A page cache of 1 MiB (SQLite's default is 2): the file's pages stay in
  // the system's cache, and five connections at the default grew the heap
  // with the database.
  if (auto r = check(db, sqlite3_exec(db, "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr)); !r)
    return fail(r.error());
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements are finalised by their owners first; close_v2 defers the close
  // until the last one goes, so a leak cannot keep the file half open.
  cache_.reset();
  // The exchange leaves db_ null, so closing twice, or destroying a closed connection, does
  // nothing.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Compiles the first statement only and ignores text after it.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  // Blank text or a lone comment succeeds with a null statement, which is turned into an error
  // here.
  if (stmt == nullptr) return fail(OrvaneError::storage(SQLITE_MISUSE, "empty SQL statement"));
  return Statement(db_, stmt);
}

Result<std::optional<Statement>> Connection::prepare_one(std::string_view sql, std::string_view& tail) {
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  // For "CREATE TABLE a(x); DROP TABLE b" the tail is " DROP TABLE b". It is a view into sql, so
  // that text must outlive it.
  tail = rest ? sql.substr(static_cast<std::size_t>(rest - sql.data())) : std::string_view();
  if (stmt == nullptr) return std::optional<Statement>();
  return std::optional<Statement>(Statement(db_, stmt));
}

// sqlite3_exec needs a terminated string, hence the copy. It stops at the first error, and
// statements before it stay in effect unless the caller has a transaction to roll back.
Result<void> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string detail = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(OrvaneError::storage(sqlite3_extended_errcode(db_), std::move(detail)));
}

// Lends the cached statement when it is free. Otherwise the text is compiled; if its entry is
// already lent, the new statement belongs to the caller and is finalised with the loan instead of
// entering the cache.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto& cache = *cache_;
  auto found = cache.entries.find(sql);
  if (found != cache.entries.end() && !found->second.in_use) {
    found->second.last_use = ++cache.uses;
    found->second.in_use = true;
    return CachedStatement(&found->second.stmt, &found->second.in_use);
  }
  std::string_view tail;
  auto first = prepare_one(sql, tail);
  if (!first) return fail(first.error());
  if (!*first) return fail(OrvaneError::storage(SQLITE_MISUSE, "empty SQL statement"));
  // A second statement would silently not run; refuse the text instead.
  std::string_view after;
  // Only white space and comments may follow the first statement; a tail that fails to compile is
  // refused too.
  auto second = prepare_one(tail, after);
  if (!second || *second) return fail(OrvaneError::storage(SQLITE_MISUSE, "more than one SQL statement"));
  if (found != cache.entries.end()) return CachedStatement(std::move(**first));  // the cached one is lent out
  if (cache.entries.size() >= StatementCache::kCapacity) cache.make_room();
  auto [it, inserted] = cache.entries.try_emplace(std::string(sql));
  it->second.stmt = std::move(**first);
  it->second.last_use = ++cache.uses;
  it->second.in_use = true;
  return CachedStatement(&it->second.stmt, &it->second.in_use);
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const nlohmann::json> params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind_all_json(params); !r) return fail(r.error());
  if (auto r = (*stmt)->run(); !r) return fail(r.error());
  // SQLite updates this count only for INSERT, UPDATE and DELETE. After other statements, such as
  // BEGIN, it is still that of an earlier change.
  return changes();
}

std::uint64_t Connection::changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_)); }

// Asks SQLite instead of keeping a flag, since some errors make SQLite roll the transaction back
// by itself.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

OrvaneError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

}  // namespace orvane::storage::sqlite
