// Brings a database to the current schema: applies each built-in migration the
// database has not recorded in `_migrations`, in list order, then runs the
// repairs that make databases of earlier builds look like fresh ones. Runs on
// the write connection before the write actor and the read pool exist, so it
// has the file to itself. A recorded version never runs again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "storage/fwd.hpp"
#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

// The ordered built-in list: 53 versions from "001" to "057".
const std::vector<Migration>& MIGRATIONS();

// Refuses, before writing anything, a database that recorded a version past
// the last one of this build (written by a newer build): its error is one
// that is_newer_schema() names.
Result<void> run_migrations(sqlite::Connection& conn);
bool is_newer_schema(const OrvaneError& error);

Result<bool> sqlite_table_exists(sqlite::Connection& conn, std::string_view table);

// Repairs, each safe to run again on a repaired database.
Result<void> normalize_coding_execution_table(sqlite::Connection& conn);
Result<void> prepare_mcp_registration_retirement(sqlite::Connection& conn);
Result<void> normalize_tool_capability_snapshot_table(sqlite::Connection& conn);
Result<void> normalize_local_im_runtime_schema(sqlite::Connection& conn);
// The lookup indexes and the message-count trigger of "057", each made once
// its table and column exist: that migration's step on databases made before it.
struct LookupPiece {
  std::string_view table;
  std::string_view column;
  std::string_view sql;
};
std::span<const LookupPiece> lookup_schema();
Result<void> ensure_lookup_schema(sqlite::Connection& conn);

// The condition of idx_tool_capability_snapshots_not_registered: a current
// snapshot whose descriptor text ends as the writer ends one that is not
// registered after a restart. A query whose WHERE clause is exactly this is
// answered from that index.
std::string_view not_registered_snapshot_condition();

std::string_view legacy_coding_execution_table_name();
std::span<const std::string_view> legacy_coding_execution_index_names();

// The launch specification of a registration-created MCP configuration, as
// its row holds it; the fingerprint marks rows retired by "054".
struct LaunchSpecRow {
  std::string server_name;
  std::string transport;
  std::optional<std::string> command;
  std::string args_json;
  std::string env_credential_refs;
  std::string non_secret_inputs_json;
  bool auto_connect = false;
};

// Compact JSON of the fingerprint document, members in ascending byte order.
std::string launch_fingerprint_document(const LaunchSpecRow& row);
// Lower-case hexadecimal SHA-256 of that document.
std::string launch_fingerprint(const LaunchSpecRow& row);

}  // namespace orvane::storage::migrations
