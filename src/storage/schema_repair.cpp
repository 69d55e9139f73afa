/*
 * Finds tables that the connected database has lost and rebuilds them from a reference copy.
 * restore_missing_tables drives it: it asks _schema_tables whether the names kept under
 * migrations_signature still exist and returns at once when they do. Otherwise current_schema
 * builds the reference in memory, schema_of reads both schemas, missing_tables compares them and
 * create_again carries each lost table over. The rebuilding and the refresh of the kept names
 * share one transaction, so both land or neither does. The reference connection and its entry list
 * must live until then, because the list of missing tables points into the entries.
 */
#include "storage/schema_repair.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"
#include "util/sha256.hpp"

namespace orvane::storage::schema_repair {

namespace {

constexpr std::string_view kLogTarget = "orvane::storage::migrations";

// One row of sqlite_master. For an index or a trigger, table is the table it belongs to; for a
// table it equals name.
struct SchemaEntry {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;  // empty for the indexes SQLite makes itself
};

// Quotes a name for use in SQL text, where a placeholder cannot stand for it. Inner quotes are
// doubled: a"b becomes "a""b".
std::string identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The schema the migrations and repairs build on an empty database, seed rows
// included; nothing is logged, as no file is migrated.
Result<sqlite::Connection> current_schema() {
  auto conn = sqlite::Connection::open(":memory:", sqlite::OpenMode::ReadWriteCreate);
  if (!conn) return fail(conn.error());
  for (const auto& m : migrations::MIGRATIONS())
    if (auto r = conn->execute_script(m.script); !r) return fail(r.error());
  for (auto repair : {&migrations::normalize_coding_execution_table, &migrations::normalize_tool_capability_snapshot_table,
                      &migrations::normalize_local_im_runtime_schema})
    if (auto r = repair(*conn); !r) return fail(r.error());
  // Connection cannot be copied, so it is moved out of the Result; the in-memory database lives
  // exactly as long as this connection.
  return std::move(*conn);
}

Result<std::vector<SchemaEntry>> schema_of(sqlite::Connection& conn) {
  // In the freshly built reference, rowid order is creation order, so objects are replayed in the
  // order they were made. IFNULL turns the missing text of automatic indexes into an empty string.
  auto stmt = conn.prepare("SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY rowid");
  if (!stmt) return fail(stmt.error());
  std::vector<SchemaEntry> entries;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return entries;
    entries.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
  }
}

// SQLite writes this prefix itself when it stores the statement, so the case-sensitive test holds
// however the script spelled it.
bool is_virtual(const SchemaEntry& e) { return e.type == "table" && e.sql.starts_with("CREATE VIRTUAL TABLE"); }

// The reference tables the file lacks; the tables a virtual table keeps its
// data in come back with it.
std::vector<const SchemaEntry*> missing_tables(const std::vector<SchemaEntry>& reference,
                                               const std::vector<SchemaEntry>& file) {
  auto has = [&](const std::string& name) {
    return std::any_of(file.begin(), file.end(), [&](const SchemaEntry& e) { return e.type == "table" && e.name == name; });
  };
  // With a virtual table docs in the reference, docs_data counts as one of its own tables and is
  // not created separately.
  auto shadow = [&](const SchemaEntry& table) {
    return std::any_of(reference.begin(), reference.end(),
                       [&](const SchemaEntry& e) { return is_virtual(e) && table.name.starts_with(e.name + "_"); });
  };
  std::vector<const SchemaEntry*> missing;
  for (const auto& e : reference) {
    // Names starting with sqlite_ are reserved: SQLite makes those tables itself and refuses a
    // CREATE TABLE for them.
    if (e.type != "table" || e.name.starts_with("sqlite_") || has(e.name) || shadow(e)) continue;
    missing.push_back(&e);
  }
  return missing;
}

Result<std::vector<std::string>> column_names(sqlite::Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?)");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return fail(r.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    names.push_back(stmt->column_text(0));
  }
}

// The rows the migrations put into `table` (a settings row, a seeded list),
// carried over as JSON values bound to parameters.
Result<void> copy_seed_rows(sqlite::Connection& reference, sqlite::Connection& conn, const std::string& table) {
  auto columns = column_names(reference, table);
  if (!columns) return fail(columns.error());
  if (columns->empty()) return {};
  std::string list, placeholders;
  for (const auto& c : *columns) {
    list += (list.empty() ? "" : ", ") + identifier(c);
    placeholders += placeholders.empty() ? "?" : ", ?";
  }
  // Packs each row into one JSON text in the order of list, so numbers, text and NULL keep their
  // kind on the way. For columns id and name, list is "id", "name" and placeholders is ?, ?.
  auto rows = reference.prepare("SELECT json_array(" + list + ") FROM " + identifier(table));
  if (!rows) return fail(rows.error());
  const std::string insert = "INSERT INTO " + identifier(table) + " (" + list + ") VALUES (" + placeholders + ")";
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto params = nlohmann::json::parse(rows->column_text(0));
    std::vector<nlohmann::json> bound(params.begin(), params.end());
    if (auto r = conn.execute(insert, bound); !r) return fail(r.error());
  }
}

// Replays the stored CREATE text, then that of the table's indexes and triggers. Entries without
// text are skipped, since CREATE TABLE has already made those indexes. It relies on the caller's
// transaction to undo a partial result.
Result<void> create_again(sqlite::Connection& reference, sqlite::Connection& conn,
                          const std::vector<SchemaEntry>& schema, const SchemaEntry& table) {
  if (auto r = conn.execute_script(table.sql); !r) return r;
  for (const auto& e : schema) {
    if (e.table != table.name || e.type == "table" || e.sql.empty()) continue;
    if (auto r = conn.execute_script(e.sql); !r) return r;
  }
  if (is_virtual(table)) return {};
  return copy_seed_rows(reference, conn, table.name);
}

// The table names the current schema has, kept in the file with the
// signature of the migrations they came from: building that schema costs
// about a tenth of a second, so it is built only when this build's list is
// not kept yet (a first start, an update) or a kept table is missing.
constexpr std::string_view kCreateExpected =
    "CREATE TABLE IF NOT EXISTS _schema_tables (\n"
    "  signature TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  PRIMARY KEY (signature, name)\n"
    ")";

// Hashes version and script of the migrations in list order, once per process. An edited script
// therefore changes the signature and makes the kept names stale.
const std::string& migrations_signature() {
  static const std::string signature = [] {
    util::Sha256 digest;
    for (const auto& m : migrations::MIGRATIONS()) {
      digest.update(m.version);
      digest.update(m.script);
    }
    return digest.finish_hex();
  }();
  return signature;
}

Result<bool> expected_tables_present(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*), COUNT(*) FILTER (WHERE name NOT IN (SELECT name FROM sqlite_master WHERE type = 'table')) "
      "FROM _schema_tables WHERE signature = ?");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind_text(1, migrations_signature()); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The first count must be above zero: with nothing kept for this signature, the second would be
  // 0 too and look complete. Counts of 12 and 1 mean one table is lost, so the answer is false.
  return *row && stmt->column_int64(0) > 0 && stmt->column_int64(1) == 0;
}

Result<void> remember_expected_tables(sqlite::Connection& conn, const std::vector<SchemaEntry>& wanted) {
  // Names kept under older signatures go as well, so the table holds one signature's list at a
  // time.
  if (auto r = conn.execute("DELETE FROM _schema_tables"); !r) return fail(r.error());
  for (const auto& e : wanted) {
    if (e.type != "table" || e.name.starts_with("sqlite_")) continue;
    const std::array<nlohmann::json, 2> row{migrations_signature(), e.name};
    if (auto r = conn.execute("INSERT OR IGNORE INTO _schema_tables (signature, name) VALUES (?, ?)", row); !r)
      return fail(r.error());
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> restore_missing_tables(sqlite::Connection& conn) {
  std::vector<std::string> restored;
  // Must precede the check, whose query cannot be prepared without this table.
  if (auto r = conn.execute_script(kCreateExpected); !r) return fail(r.error());
  auto all_there = expected_tables_present(conn);
  if (!all_there) return fail(all_there.error());
  if (*all_there) return restored;

  auto reference = current_schema();
  if (!reference) return fail(reference.error());
  auto wanted = schema_of(*reference);
  if (!wanted) return fail(wanted.error());
  auto present = schema_of(conn);
  if (!present) return fail(present.error());
  const auto missing = missing_tables(*wanted, *present);

  // Takes the write lock up front. BEGIN fails inside an open transaction, so the caller must not
  // have one.
  if (auto r = conn.execute_script("BEGIN IMMEDIATE"); !r) return fail(r.error());
  // Run on the spot so that each failure inside leaves through the single ROLLBACK below. The
  // names are stored even when nothing was missing, which lets the next start take the short path.
  auto done = [&]() -> Result<void> {
    for (const SchemaEntry* table : missing) {
      if (auto r = create_again(*reference, conn, *wanted, *table); !r) {
        logging::error(kLogTarget, "缺失的数据表无法重建", {{"table", table->name}, {"error", r.error().debug()}});
        return r;
      }
      restored.push_back(table->name);
    }
    return remember_expected_tables(conn, *wanted);
  }();
  if (!done) {
    (void)conn.execute_script("ROLLBACK");
    return fail(done.error());
  }
  if (auto r = conn.execute_script("COMMIT"); !r) return fail(r.error());
  // Logged only after COMMIT, so no table is reported as rebuilt and then rolled back.
  for (const auto& name : restored) logging::warn(kLogTarget, "数据表缺失，已按当前结构重建", {{"table", name}});
  return restored;
}

}  // namespace orvane::storage::schema_repair
