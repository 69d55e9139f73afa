// The import's rows: the stored configuration of a plugin as the apply reads
// it, the upsert of an imported configuration with its credential references
// and its event (one transaction), the failure event, and the statements that
// put a configuration back after a failed activation. Every database failure
// becomes McpFailureV1::storage().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/import/document.hpp"
#include "mcp/plugin_config_row.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::mcp::import {

// The reference row of a stored secret in connector_credentials: id,
// connector and the locator of the secret, never the secret.
inline constexpr std::string_view kCredentialUpsertSql = R"sql(INSERT INTO connector_credentials (id, connector, encrypted_data, created_at, updated_at)
         VALUES (?, ?, ?, datetime('now'), datetime('now'))
         ON CONFLICT(id) DO UPDATE SET
             connector = excluded.connector,
             encrypted_data = excluded.encrypted_data,
             updated_at = datetime('now'))sql";

// Credential name (variable name or "HTTP_HEADER::" + header) to credential id.
using CredentialRefs = std::map<std::string, std::string>;

struct ExistingConfig {
  StoredPluginLaunch launch;
  CredentialRefs credential_refs;  // of launch.env_credential_refs; empty when not an object of texts
  std::string display_name;
  std::string description;
  std::string category;
  std::string provider;
  std::string official_status;
  std::string auth_type;
  std::string permissions_json;
  std::string source_urls_json;
  std::string install_notes;
  std::string approval_policy;
  std::string risk_level;
  std::optional<std::string> last_error;
  std::optional<std::string> enabled_at;
  std::string created_at;
  std::string updated_at;
  std::string source_kind;
  std::optional<std::string> launch_fingerprint;
};

McpServerApplyStatus status_from_db(std::string_view status);

runtime::Task<Checked<std::optional<ExistingConfig>>> load_existing_config(storage::read_pool::ReadPool& pool,
                                                                          std::string plugin_id);

runtime::Task<Checked<void>> persist_import_config(storage::StorageEngine& storage, std::string status,
                                                   std::optional<McpFailureV1> failure, const ParsedServer& server,
                                                   const CredentialRefs& refs, std::uint32_t tool_count);

runtime::Task<Checked<void>> persist_failure_event(storage::StorageEngine& storage, std::string plugin_id,
                                                   const McpFailureV1& failure);

// The stored row written back, or removed when there was none.
storage::write_actor::Statement restore_statement(const std::string& plugin_id,
                                                  const std::optional<ExistingConfig>& existing);

}  // namespace orvane::mcp::import
