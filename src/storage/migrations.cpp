/*
 * Brings a database of any earlier state to the present schema. A table of recorded versions
 * decides which migrations still run, in list order, and a database recorded by a newer build is
 * refused before other changes. Around that loop stand normalising steps that look at the actual
 * tables and columns instead of the records; they run on every start, so each must do no harm when
 * repeated. Work that SQL alone can't do, the launch fingerprints, is done in C++ ahead of the one
 * migration that needs it.
 */
#include "storage/migrations.hpp"

#include <array>
#include <optional>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <openssl/evp.h>

#include "logging/logger.hpp"
#include "storage/sqlite.hpp"

namespace orvane::storage::migrations {

namespace {

constexpr std::string_view kMigrationsLogTarget = "orvane::storage::migrations";
// Also the mark by which is_newer_schema recognises the refusal, so both sides must keep using
// this constant as the start of the message.
constexpr std::string_view kNewerSchema = "数据库由更新版本的 Orvane 写入，已记录迁移 ";

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (\n"
    "  version TEXT PRIMARY KEY,\n"
    "  applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

constexpr std::array<std::string_view, 3> kLegacyIndexNames{
    "idx_opencode_executions_project_created",
    "idx_opencode_executions_session_created",
    "idx_opencode_executions_project_active",
};

// The last index is unique and partial: a project can have one execution that is starting, running
// or being cancelled, and any number in other states. Creating it fails on a table that already
// breaks this rule, which fails the start.
constexpr std::string_view kCodingExecutionIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_project_created
ON tarnex_executions(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_session_created
ON tarnex_executions(session_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tarnex_executions_project_active
ON tarnex_executions(project_id)
WHERE status IN ('starting', 'running', 'cancel_requested');
)sql";

// True when some capability's current row is not its latest seen row (or it
// has none), or the index that allows one current row is missing. With that
// index in place a capability has at most one current row, so when every row
// is current each capability has exactly one, its latest; otherwise this is
// the row-by-row check. Both are answered from the indexes alone: the rows
// themselves, large JSON texts, are never read.
constexpr std::string_view kSnapshotFlagsWrong = R"sql(
SELECT CASE
WHEN NOT EXISTS (
  SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_tool_capability_snapshots_current'
) THEN 1
WHEN (SELECT count(*) FROM tool_capability_snapshots)
   = (SELECT count(*) FROM tool_capability_snapshots WHERE is_current = 1) THEN 0
ELSE EXISTS (
  SELECT 1 FROM (SELECT DISTINCT capability_id FROM tool_capability_snapshots) c
  WHERE (SELECT current.rowid FROM tool_capability_snapshots current
          WHERE current.capability_id = c.capability_id AND current.is_current = 1)
     IS NOT (SELECT newer.rowid FROM tool_capability_snapshots newer
              WHERE newer.capability_id = c.capability_id
              ORDER BY newer.last_seen_at DESC, newer.rowid DESC
              LIMIT 1)
) END)sql";

// A constant identifier as a double-quoted SQL identifier.
std::string quoted(std::string_view name) {
  // An inner quote is doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Runs `body` between "BEGIN IMMEDIATE" and "COMMIT"; a failure of the body
// is rolled back (the rollback's own failure dropped) and returned.
template <typename Body>
Result<void> in_immediate_transaction(sqlite::Connection& conn, Body&& body) {
  // IMMEDIATE takes the write lock at once, so what the body reads can't be changed by another
  // writer before it writes. SQLite doesn't nest transactions, so the connection must not be
  // inside one already.
  if (auto r = conn.execute_script("BEGIN IMMEDIATE"); !r) return r;
  if (auto r = body(); !r) {
    (void)conn.execute_script("ROLLBACK");
    return r;
  }
  return conn.execute_script("COMMIT");
}

Result<bool> has_column(sqlite::Connection& conn, std::string_view pragma, std::string_view column) {
  auto stmt = conn.prepare(pragma);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (stmt->column_name(i) == "name" && stmt->column_text(i) == column) return true;
    }
  }
}

// Whether the query's first row has a non-zero first column; `text`, when
// given, is bound as its one parameter.
Result<bool> first_is_nonzero(sqlite::Connection& conn, std::string_view sql,
                              std::optional<std::string_view> text = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (text)
    if (auto r = stmt->bind_text(1, *text); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A query without rows counts as zero.
  return *row && stmt->column_int64(0) != 0;
}

Result<bool> snapshot_flags_wrong(sqlite::Connection& conn) { return first_is_nonzero(conn, kSnapshotFlagsWrong); }

Result<bool> is_recorded(sqlite::Connection& conn, std::string_view version) {
  return first_is_nonzero(conn, "SELECT COUNT(*) FROM _migrations WHERE version = ?", version);
}

Result<bool> has_records(sqlite::Connection& conn) {
  return first_is_nonzero(conn, "SELECT EXISTS (SELECT 1 FROM _migrations)");
}

// The version is the primary key, so recording one twice is an error and not a silent repeat.
Result<void> record(sqlite::Connection& conn, std::string_view version) {
  auto stmt = conn.prepare("INSERT INTO _migrations (version) VALUES (?)");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind_text(1, version); !r) return r;
  return stmt->run();
}

// `older`: the database recorded migrations before this start.
Result<void> apply(sqlite::Connection& conn, const Migration& m, bool older) {
  // The script and its record form one unit. In a transaction they are kept or undone together, so
  // a recorded version is one whose script finished.
  auto steps = [&]() -> Result<void> {
    // Runs ahead of the script, so it still reads the registrations as the earlier migrations left
    // them, and inside the same transaction if the migration has one.
    if (m.version == "054") {
      if (auto r = prepare_mcp_registration_retirement(conn); !r) return r;
    }
    // A database of an earlier build may have lost a table these pieces need.
    auto r = m.version == "057" && older ? ensure_lookup_schema(conn) : conn.execute_script(m.script);
    if (!r) return r;
    return record(conn, m.version);
  };
  // Without a transaction a failure can leave part of the script applied and the version
  // unrecorded, and the next start runs it again from the top. Such a script has to bear
  // repetition.
  if (m.transaction == Transaction::None) return steps();
  return in_immediate_transaction(conn, steps);
}

nlohmann::json parse_or(const std::string& text, nlohmann::json fallback) {
  // The last argument turns off exceptions: malformed text gives a discarded value, replaced here
  // by the fallback. Valid JSON of an unexpected type is passed through as it is.
  auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  // Two digits per byte keep leading zeros, so byte 10 becomes "0a" and a digest has 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// "056" as 56; nothing for a version that is not all digits.
std::optional<unsigned long> version_number(std::string_view version) {
  // Nine digits stay below 1000000000, so the sum below can't overflow even a 32-bit unsigned
  // long.
  if (version.empty() || version.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (char c : version) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

// A database that recorded a version past this build's last one was written
// by a newer build: refused while nothing has been written.
Result<void> refuse_newer_schema(sqlite::Connection& conn) {
  // Relies on the list ending with its highest version.
  const auto last = version_number(MIGRATIONS().back().version);
  auto stmt = conn.prepare("SELECT version FROM _migrations");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    const std::string version = stmt->column_text(0);
    // Versions compare as numbers. If the last one is "057", a recorded "058" is refused, "057"
    // passes, and "057a" has no number and is ignored.
    if (auto n = version_number(version); n && last && *n > *last)
      return fail(OrvaneError::storage(SQLITE_CANTOPEN, std::string(kNewerSchema) + version));
  }
}

}  // namespace

const std::vector<Migration>& MIGRATIONS() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> all;
    // The order of the groups is the order of execution, and the last entry sets the limit for
    // refusing a newer schema. New groups belong at the end.
    for (auto group : {migrations_001_to_010(), migrations_011_to_028(), migrations_031_to_045(),
                       migrations_046_to_054(), migrations_055_to_055(), migrations_056_to_056(),
                       migrations_057_to_057()})
      all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return list;
}

std::string_view legacy_coding_execution_table_name() { return "opencode_executions"; }

std::span<const std::string_view> legacy_coding_execution_index_names() { return kLegacyIndexNames; }

Result<bool> sqlite_table_exists(sqlite::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return fail(r.error());
  // The answer is whether the query produced a row; a failed step passes on as the error. Views
  // and indexes of the same name don't count.
  return stmt->step();
}

namespace {

// Whether the table has the column; none when there is no such table.
Result<std::optional<bool>> table_has_column(sqlite::Connection& conn, std::string_view table,
                                             std::string_view column) {
  auto exists = sqlite_table_exists(conn, table);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<bool>();
  auto present = has_column(conn, "PRAGMA table_info(" + std::string(table) + ")", column);
  if (!present) return fail(present.error());
  return std::optional<bool>(*present);
}

}  // namespace

Result<void> run_migrations(sqlite::Connection& conn) {
  if (auto r = conn.execute_script(kCreateMigrationsTable); !r) return r;
  if (auto r = refuse_newer_schema(conn); !r) return r;
  // Comes before the loop so that pending scripts find the table under its present name.
  if (auto r = normalize_coding_execution_table(conn); !r) return r;
  // Read before the loop, because the first migration recorded there would make a new database
  // look like an older one.
  auto older = has_records(conn);
  if (!older) return fail(older.error());
  for (const auto& m : MIGRATIONS()) {
    auto recorded = is_recorded(conn, m.version);
    if (!recorded) return fail(recorded.error());
    // Each version is checked on its own, so a gap is filled: with 001 and 003 recorded, 002 still
    // runs.
    if (*recorded) continue;
    logging::info(kMigrationsLogTarget, fmt::format("执行迁移 {}", m.version));
    // Stops at the first failure. Migrations finished before it stay applied and recorded, so the
    // next start resumes at the failed one.
    if (auto r = apply(conn, m, *older); !r) return r;
  }
  // Repeated because the loop may just have created the table, which on a new database wasn't
  // there for the first call.
  if (auto r = normalize_coding_execution_table(conn); !r) return r;
  if (auto r = normalize_tool_capability_snapshot_table(conn); !r) return r;
  return normalize_local_im_runtime_schema(conn);
}

bool is_newer_schema(const OrvaneError& error) {
  return error.kind() == OrvaneError::Kind::Storage && error.detail().starts_with(kNewerSchema);
}

Result<void> ensure_lookup_schema(sqlite::Connection& conn) {
  for (const auto& piece : lookup_schema()) {
    auto present = table_has_column(conn, piece.table, piece.column);
    if (!present) return fail(present.error());
    // A missing table and a missing column are treated alike: the piece is skipped, where running
    // it would fail the whole start.
    if (!present->value_or(false)) continue;
    if (auto r = conn.execute_script(piece.sql); !r) return r;
  }
  return {};
}

Result<void> normalize_coding_execution_table(sqlite::Connection& conn) {
  const auto legacy_name = legacy_coding_execution_table_name();
  auto current = sqlite_table_exists(conn, "tarnex_executions");
  if (!current) return fail(current.error());
  auto legacy = sqlite_table_exists(conn, legacy_name);
  if (!legacy) return fail(legacy.error());
  // Renames only when the new name is free. If both tables exist, the legacy one is left as it is
  // and its rows are not merged.
  if (*legacy && !*current) {
    if (auto r = conn.execute_script("ALTER TABLE " + quoted(legacy_name) + " RENAME TO tarnex_executions"); !r)
      return r;
  }
  for (auto index : legacy_coding_execution_index_names()) {
    // SQLite keeps indexes under their own names when a table is renamed, so the old ones would
    // stay beside the new ones and be maintained on every write.
    if (auto r = conn.execute_script("DROP INDEX IF EXISTS " + quoted(index)); !r) return r;
  }
  auto now = sqlite_table_exists(conn, "tarnex_executions");
  if (!now) return fail(now.error());
  // On a new database the first call finds no table and has nothing to index.
  if (*now) return conn.execute_script(kCodingExecutionIndexes);
  return {};
}

// The text that gets hashed, so it has to come out the same for the same row. Any change to its
// keys, fallbacks or formatting changes the fingerprints computed from it. Of the credentials only
// the names go in: {"B":"x","A":"y"} contributes ["A","B"], so changing a reference's value leaves
// the fingerprint alone.
std::string launch_fingerprint_document(const LaunchSpecRow& row) {
  nlohmann::json credential_names = nlohmann::json::array();
  // Unparsable text or a value that isn't an object gives an empty list of names.
  if (auto refs = parse_or(row.env_credential_refs, nullptr); refs.is_object()) {
    // json objects iterate in ascending byte order of their keys.
    for (const auto& item : refs.items()) credential_names.push_back(item.key());
  }
  nlohmann::json doc = {
      {"version", 1},
      {"serverName", row.server_name},
      {"transport", row.transport},
      {"command", row.command ? nlohmann::json(*row.command) : nlohmann::json(nullptr)},
      {"args", parse_or(row.args_json, nlohmann::json::array())},
      {"credentialNames", std::move(credential_names)},
      {"nonSecretInputs", parse_or(row.non_secret_inputs_json, nlohmann::json::object())},
      {"autoConnect", row.auto_connect},
  };
  // Compact output without indentation. Bytes that are not valid UTF-8 become U+FFFD, where the
  // default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string launch_fingerprint(const LaunchSpecRow& row) { return sha256_hex(launch_fingerprint_document(row)); }

Result<void> prepare_mcp_registration_retirement(sqlite::Connection& conn) {
  struct Retired {
    std::string plugin_id;
    std::string fingerprint;
  };
  // Rows are collected first and changed afterwards, so the SELECT is finished and its statement
  // destroyed before the table it reads is updated.
  std::vector<Retired> retired;
  {
    auto stmt = conn.prepare(
        "SELECT plugin_id, server_name, transport, command, args_json,\n"
        "env_credential_refs, non_secret_inputs_json, auto_connect\n"
        "FROM mcp_plugin_configs\n"
        "WHERE registration_id IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // The column numbers follow the order of the SELECT list above; change both together.
      LaunchSpecRow spec{
          .server_name = stmt->column_text(1),
          .transport = stmt->column_text(2),
          .command = stmt->column_optional_text(3),
          .args_json = stmt->column_text(4),
          .env_credential_refs = stmt->column_text(5),
          .non_secret_inputs_json = stmt->column_text(6),
          .auto_connect = stmt->column_int64(7) != 0,
      };
      retired.push_back({stmt->column_text(0), launch_fingerprint(spec)});
    }
  }
  boost::uuids::random_generator uuid;
  for (const auto& r : retired) {
    // Values bind in array order, so the fingerprint fills the first placeholder and the plugin id
    // the second.
    const std::array<nlohmann::json, 2> update{r.fingerprint, r.plugin_id};
    if (auto u = conn.execute(
            "UPDATE mcp_plugin_configs\n"
            "SET source_kind = 'legacy_registration', launch_fingerprint = ?\n"
            "WHERE plugin_id = ?",
            update);
        !u)
      return fail(u.error());
    // Each retired plugin gets one event row under a fresh random id. With nothing to retire,
    // neither statement runs.
    const std::array<nlohmann::json, 2> event{boost::uuids::to_string(uuid()), r.plugin_id};
    if (auto e = conn.execute(
            "INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)\n"
            "VALUES (?, ?, 'legacy_registration_retired', 'ok',\n"
            "'legacy_registration_retired', datetime('now'))",
            event);
        !e)
      return fail(e.error());
  }
  return {};
}

Result<void> normalize_tool_capability_snapshot_table(sqlite::Connection& conn) {
  auto column = table_has_column(conn, "tool_capability_snapshots", "is_current");
  if (!column) return fail(column.error());
  // No such table, so there is nothing to normalise.
  if (!*column) return {};
  const bool present = **column;
  if (present) {
    // Sound flags are left alone: rewriting them costs a write on every start.
    auto wrong = snapshot_flags_wrong(conn);
    if (!wrong) return fail(wrong.error());
    if (!*wrong) return {};
  }
  // Adding the column, resetting the flags and building the index succeed or fail together, so a
  // failed start doesn't leave the flags cleared.
  return in_immediate_transaction(conn, [&]() -> Result<void> {
    if (!present) {
      // SQLite accepts a NOT NULL column on an existing table only with a non-null default. The 1
      // given to existing rows is temporary, as the flags are recomputed below.
      if (auto r = conn.execute_script(
              "ALTER TABLE tool_capability_snapshots\n"
              "ADD COLUMN is_current INTEGER NOT NULL DEFAULT 1 CHECK (is_current IN (0, 1))");
          !r)
        return r;
    }
    // SQLite checks the unique partial index row by row, so recomputing over
    // set flags can collide midway (a row seen later than the current one,
    // after a clock change); clearing them first keeps the outcome and never
    // holds two current rows of a capability.
    if (auto r = conn.execute_script("UPDATE tool_capability_snapshots SET is_current = 0 WHERE is_current = 1"); !r)
      return r;
    // The latest row wins and the higher rowid breaks a tie: seen at 10:00, 10:05 and 10:05 with
    // rowids 1, 2 and 3, row 3 becomes current.
    if (auto r = conn.execute_script(
            "UPDATE tool_capability_snapshots\n"
            "SET is_current = CASE\n"
            "WHEN rowid = (\n"
            "SELECT newer.rowid\n"
            "FROM tool_capability_snapshots newer\n"
            "WHERE newer.capability_id = tool_capability_snapshots.capability_id\n"
            "ORDER BY newer.last_seen_at DESC, newer.rowid DESC\n"
            "LIMIT 1\n"
            ") THEN 1 ELSE 0 END");
        !r)
      return r;
    // Built last, when a capability has one current row; over the default flags of a newly added
    // column it would fail wherever a capability has several rows.
    return conn.execute_script(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_capability_snapshots_current\n"
        "ON tool_capability_snapshots(capability_id) WHERE is_current = 1");
  });
}

Result<void> normalize_local_im_runtime_schema(sqlite::Connection& conn) {
  auto present = table_has_column(conn, "im_accounts", "config_json");
  if (!present) return fail(present.error());
  // A missing table counts as done here, hence the fallback of true. Only a table that exists
  // without the column goes on to the ALTER.
  if (present->value_or(true)) return {};
  return in_immediate_transaction(conn, [&] {
    return conn.execute_script(
        "ALTER TABLE im_accounts\n"
        "ADD COLUMN config_json TEXT NOT NULL DEFAULT '{}'");
  });
}

}  // namespace orvane::storage::migrations
