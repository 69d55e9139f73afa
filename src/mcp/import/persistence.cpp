/*
 * Stores the outcome of an import in the plugin config and event tables, and builds the statement
 * that undoes it. load_existing_config captures the row as it stood, and restore_statement later
 * turns that snapshot, or its absence, into an UPDATE or a DELETE. persist_import_config gathers
 * credential rows, the config upsert and an event into one list for execute_transaction, while
 * persist_failure_event sends an event alone. Credentials appear in these rows as names and ids,
 * not as values.
 */
#include "mcp/import/persistence.hpp"

#include <algorithm>

#include "mcp/import/transaction.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/sqlite.hpp"
#include "util/compact_json.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::import {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

// Columns are read back by name, so their order here is free, but each name that read_existing
// asks for must be in the list.
constexpr std::string_view kLoadSql = R"sql(SELECT server_name, display_name, description, category, provider,
                official_status, auth_type, permissions_json, source_urls_json, install_notes, transport,
                command, args_json, env_credential_refs, non_secret_inputs_json, approval_policy, risk_level,
                status, auto_connect, tool_count, last_error, enabled_at, created_at, updated_at, source_kind,
                launch_fingerprint
         FROM mcp_plugin_configs WHERE plugin_id = ? LIMIT 1)sql";

// The action is fixed in the text, which leaves four parameters: id, plugin id, status and
// message. The time comes from SQLite's clock, in UTC.
constexpr std::string_view kEventSql = R"sql(INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)
         VALUES (?, ?, 'config_import', ?, ?, datetime('now')))sql";

// Parameters bind by position: 26 column values, then the plugin id for the WHERE clause. A column
// added here needs its value at the same place in restore_statement.
constexpr std::string_view kRestoreSql = R"sql(UPDATE mcp_plugin_configs SET
             server_name = ?, display_name = ?, description = ?, category = ?, provider = ?, official_status = ?,
             auth_type = ?, permissions_json = ?, source_urls_json = ?, install_notes = ?, transport = ?,
             command = ?, args_json = ?, env_credential_refs = ?, non_secret_inputs_json = ?, approval_policy = ?,
             risk_level = ?, status = ?, auto_connect = ?, tool_count = ?, last_error = ?, enabled_at = ?,
             created_at = ?, updated_at = ?, source_kind = ?, launch_fingerprint = ?
         WHERE plugin_id = ?)sql";

constexpr std::string_view kDeleteRowSql = "DELETE FROM mcp_plugin_configs WHERE plugin_id = ?";

// Built outside the coroutines: g++ 12 misreports string temporaries there.
wa::Statement event_statement(const std::string& id, const std::string& plugin_id, const std::string& status,
                              const std::string& message) {
  return {std::string(kEventSql), {id, plugin_id, status, message}};
}

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Reads a stored JSON object of credential name to id. Parsing is set not to throw, so malformed
// text or a non-object gives an empty map.
CredentialRefs parse_refs(const std::string& text) {
  CredentialRefs refs;
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return refs;
  for (const auto& [name, id] : parsed.items()) {
    // One id that is not a string discards the whole map, including entries already read, so
    // callers never see a partial set.
    if (!id.is_string()) return {};
    refs.emplace(name, id.get<std::string>());
  }
  return refs;
}

// Builds the snapshot that a restore writes back. The launch part comes from read_plugin_launch
// and the remaining columns are read here; a failed read of a launch or required text column
// abandons the row.
Result<ExistingConfig> read_existing(const storage::NamedRow& row) {
  ExistingConfig c;
  auto launch = read_plugin_launch(row);
  if (!launch) return fail(launch.error());
  c.launch = std::move(*launch);
  c.credential_refs = parse_refs(c.launch.env_credential_refs);
  const std::pair<std::string_view, std::string*> texts[] = {
      {"display_name", &c.display_name},
      {"description", &c.description},
      {"category", &c.category},
      {"provider", &c.provider},
      {"official_status", &c.official_status},
      {"auth_type", &c.auth_type},
      {"permissions_json", &c.permissions_json},
      {"source_urls_json", &c.source_urls_json},
      {"install_notes", &c.install_notes},
      {"approval_policy", &c.approval_policy},
      {"risk_level", &c.risk_level},
      {"created_at", &c.created_at},
      {"updated_at", &c.updated_at}};
  // The table pairs each column with a pointer into c, so c must stay in place until both loops
  // are done.
  for (const auto& [column, field] : texts) {
    auto value = row.text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  const std::pair<std::string_view, std::optional<std::string>*> optional_texts[] = {
      {"last_error", &c.last_error}, {"enabled_at", &c.enabled_at}};
  for (const auto& [column, field] : optional_texts) {
    auto value = row.optional_text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  // Rows written before the import existed carry no source kind or fingerprint.
  auto source_kind = row.optional_text("source_kind");
  // A failed read and a null are treated alike here, so neither makes the row unreadable. The
  // fingerprint below is as lenient and simply stays unset.
  c.source_kind = source_kind && *source_kind ? std::move(**source_kind) : std::string("legacy_registration");
  if (auto fingerprint = row.optional_text("launch_fingerprint")) c.launch_fingerprint = std::move(*fingerprint);
  return c;
}

// Gathers what a later reader needs to know about the launch besides command and arguments: where
// each credential goes, which ones are missing, and the URL or working directory. Headers are
// listed by name, without their values.
json non_secret_inputs(const ParsedServer& server) {
  json targets = json::object();
  for (const auto& [name, places] : credential_targets(server.env, server.transport)) targets[name] = places;
  json inputs = {{"credential_targets", std::move(targets)},
                 {"dependency_overrides", server.explicit_dependency_overrides},
                 {"missing_credentials", server.missing_credential_names}};
  json header_names = json::array();
  if (const auto* remote = remote_of(server.transport)) {
    for (const auto& [name, value] : remote->headers) header_names.push_back(name);
    // A server without a remote part must hold ParsedStdio, which is why the std::get in the other
    // branch cannot throw.
    inputs["remote_url"] = remote->url;
  } else if (const auto& stdio = std::get<ParsedStdio>(server.transport); stdio.cwd) {
    // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so it is
    // converted first.
    inputs["cwd"] = util::to_valid_utf8(*stdio.cwd);
  }
  inputs["header_names"] = std::move(header_names);
  return inputs;
}

// Catches a serialisation error and stores the fallback instead, so one bad value does not stop
// the statement from being built.
std::string compact_or(const json& value, std::string fallback) {
  try {
    return util::compact_json(value);
  } catch (const std::exception&) {
    return fallback;
  }
}

// The imported configuration's upsert. created_at is left to the table's
// default and kept on conflict, as are the permissions, source URLs and
// install notes.
wa::Statement config_statement(const ParsedServer& server, const std::string& status,
                               const std::optional<McpFailureV1>& failure, const CredentialRefs& refs,
                               std::uint32_t tool_count) {
  // A remote server keeps these defaults: a null command and an empty argument array. Its URL is
  // stored in the non-secret inputs.
  json command = nullptr;
  json args = json::array();
  if (const auto* stdio = std::get_if<ParsedStdio>(&server.transport)) {
    command = stdio->command;
    args = stdio->args;
  }
  json refs_json = json::object();
  for (const auto& [name, id] : refs) refs_json[name] = id;
  // Missing names count as well, so a server whose placeholders are all still unfilled is marked
  // api_key although refs is empty.
  const bool has_credentials = !refs.empty() || !server.missing_credential_names.empty();
  return plugin_config_upsert(
      {{"plugin_id", server.plugin_id},
       {"server_name", server.server_name},
       {"display_name", server.server_name + " MCP"},
       {"description", "Imported standard MCP configuration"},
       {"category", "custom"},
       {"provider", "user"},
       {"official_status", "custom"},
       {"auth_type", has_credentials ? "api_key" : "none"},
       {"permissions_json", "[]", true},
       {"source_urls_json", "[]", true},
       {"install_notes", "Imported from standard .mcp.json", true},
       {"transport", std::string(transport_name(server.transport))},
       {"command", command},
       {"args_json", compact_or(args, "[]")},
       {"env_credential_refs", compact_or(refs_json, "{}")},
       {"non_secret_inputs_json", util::compact_json(non_secret_inputs(server))},
       {"approval_policy", "all_ask"},
       {"risk_level", "high"},
       {"status", status},
       {"auto_connect", server.auto_connect ? 1 : 0},
       {"tool_count", tool_count},
       {"last_error", failure ? json(failure_summary(*failure)) : json(nullptr)},
       {"source_kind", "mcp_json"},
       {"launch_fingerprint", server.launch_fingerprint}},
      true);
}

}  // namespace

// Reverses apply_status_name for stored text. The match is exact, and besides "draft" any unknown
// or empty status also becomes Draft.
McpServerApplyStatus status_from_db(std::string_view status) {
  if (status == "enabled") return McpServerApplyStatus::Enabled;
  if (status == "needs_config") return McpServerApplyStatus::NeedsConfig;
  if (status == "failed") return McpServerApplyStatus::Failed;
  return McpServerApplyStatus::Draft;
}

// Three outcomes must be kept apart: a storage failure, success with no value when the plugin has
// no row, and success with the snapshot.
runtime::Task<Checked<std::optional<ExistingConfig>>> load_existing_config(storage::read_pool::ReadPool& pool,
                                                                          std::string plugin_id) {
  std::optional<ExistingConfig> found;
  // The callback writes through a reference to found, which lives in the coroutine frame and so
  // outlasts the awaited read.
  storage::RowFn on_row = [&found](const storage::sqlite::Statement& stmt) -> Result<void> {
    auto read = read_existing(storage::NamedRow(stmt));
    if (!read) return fail(read.error());
    found = std::move(*read);
    return {};
  };
  std::vector<json> params{plugin_id};
  auto reading = storage::for_each_row(pool, kLoadSql, std::move(params), std::move(on_row));
  // The underlying read error is replaced by the general storage failure, which is marked
  // retryable.
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(McpFailureV1::storage());
  co_return found;
}

// server and refs are references, so the caller must keep both alive until the body has built its
// statements. The status is stored as given, and failure only decides the event and the last
// error.
runtime::Task<Checked<void>> persist_import_config(storage::StorageEngine& storage, std::string status,
                                                   std::optional<McpFailureV1> failure, const ParsedServer& server,
                                                   const CredentialRefs& refs, std::uint32_t tool_count) {
  // Reusing the incident id as the event's id lets the failure shown to the user be traced to its
  // row. A success gets a fresh id and a message such as "mcp_config_import:enabled".
  std::string event_id = failure ? failure->incident_id : util::new_uuid_v4();
  std::string event_status = failure ? "error" : "ok";
  std::string message = failure ? failure_text(*failure) : "mcp_config_import:" + status;

  std::vector<wa::Statement> statements;
  const std::string connector = "mcp:" + server.plugin_id;
  // One row per credential, tied to the plugin through the connector "mcp:" plus its id. The data
  // names the keyring account that holds the secret.
  for (const auto& [name, id] : refs) {
    json data = {{"account", id}, {"key", name}, {"plugin_id", server.plugin_id}, {"provider", "system_keyring"}};
    statements.emplace_back(std::string(kCredentialUpsertSql), std::vector<json>{id, connector, util::compact_json(data)});
  }
  statements.push_back(config_statement(server, status, failure, refs, tool_count));
  statements.push_back(event_statement(event_id, server.plugin_id, event_status, message));
  co_return co_await execute_transaction(storage.writer(), std::move(statements));
}

// Leaves the config row untouched; the event is the one record written.
runtime::Task<Checked<void>> persist_failure_event(storage::StorageEngine& storage, std::string plugin_id,
                                                   const McpFailureV1& failure) {
  std::vector<wa::Statement> statements{event_statement(failure.incident_id, plugin_id, "error", failure_text(failure))};
  co_return co_await execute_transaction(storage.writer(), std::move(statements));
}

// Only builds the statement, leaving the caller to run it. With no earlier row, undoing the import
// means deleting the one it created.
wa::Statement restore_statement(const std::string& plugin_id, const std::optional<ExistingConfig>& existing) {
  if (!existing) return {std::string(kDeleteRowSql), {plugin_id}};
  const auto& c = *existing;
  const auto& l = c.launch;
  // Values follow the column order of kRestoreSql exactly. Unset optional fields are bound as JSON
  // null. As an UPDATE it changes nothing if the row has been deleted meanwhile.
  return {std::string(kRestoreSql),
          {l.server_name, c.display_name, c.description, c.category, c.provider, c.official_status, c.auth_type,
           c.permissions_json, c.source_urls_json, c.install_notes, l.transport, optional_json(l.command), l.args_json,
           l.env_credential_refs, l.non_secret_inputs_json, c.approval_policy, c.risk_level, l.status, l.auto_connect,
           l.tool_count, optional_json(c.last_error), optional_json(c.enabled_at), c.created_at, c.updated_at,
           c.source_kind, optional_json(c.launch_fingerprint), plugin_id}};
}

}  // namespace orvane::mcp::import
