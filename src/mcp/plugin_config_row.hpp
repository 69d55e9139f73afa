// A row of mcp_plugin_configs as the market and the import write and read it:
// one upsert built from the columns each writer passes, and the reader of the
// launch columns both read back. Rows hold references to secrets, never a
// secret value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::mcp {

// One written column, its value bound as a parameter.
struct PluginConfigValue {
  std::string_view column;
  nlohmann::json value;
  bool kept_on_conflict = false;  // a stored row keeps its own value
};

// Inserts the row, the first value being its plugin_id, or replaces the
// columns not kept of the stored row; updated_at is the current time either
// way, columns not passed keep their default or stored value. With
// `stamp_enabled_at`, a row written as "enabled" (the passed status) takes
// the current time as enabled_at.
storage::write_actor::Statement plugin_config_upsert(const std::vector<PluginConfigValue>& values,
                                                     bool stamp_enabled_at);

// The launch columns as stored; a NULL transport reads as "stdio" and NULL
// inputs as "{}".
struct StoredPluginLaunch {
  std::string server_name;
  std::string transport = "stdio";
  std::optional<std::string> command;
  std::string args_json;
  std::string env_credential_refs;
  std::string non_secret_inputs_json = "{}";
  std::string status;
  std::int64_t auto_connect = 0;
  std::uint32_t tool_count = 0;  // clamped to the range of the type
};

// The row must select server_name, transport, command, args_json,
// env_credential_refs, non_secret_inputs_json, status, auto_connect and
// tool_count.
Result<StoredPluginLaunch> read_plugin_launch(const storage::NamedRow& row);

}  // namespace orvane::mcp
