/*
 * Builds the upsert for a plugin's configuration row and reads its launch columns back. The writer
 * makes one pass over the given values, growing the column list, the placeholders, the update list
 * and the parameters together so that their order matches.
 */
#include "mcp/plugin_config_row.hpp"

#include <algorithm>

#include "storage/named_row.hpp"

namespace orvane::mcp {

namespace {

// Binds the status a second time, as a VALUES expression cannot refer to another column of the new
// row.
constexpr std::string_view kEnabledAtInsert = "CASE WHEN ? = 'enabled' THEN datetime('now') ELSE NULL END";
// A status other than "enabled" leaves the earlier stamp in place.
constexpr std::string_view kEnabledAtConflict =
    "CASE WHEN excluded.status = 'enabled' THEN datetime('now') ELSE mcp_plugin_configs.enabled_at END";

}  // namespace

storage::write_actor::Statement plugin_config_upsert(const std::vector<PluginConfigValue>& values,
                                                     bool stamp_enabled_at) {
  std::string columns, placeholders, updates;
  std::vector<nlohmann::json> params;
  const nlohmann::json* status = nullptr;
  for (const auto& v : values) {
    columns.append(v.column).append(", ");
    placeholders += "?, ";
    params.push_back(v.value);
    if (v.column == "status") status = &v.value;
    if (v.kept_on_conflict || v.column == "plugin_id") continue;
    updates.append(v.column).append(" = excluded.").append(v.column).append(", ");
  }
  // The extra parameter comes last, matching its placeholder. For plugin_id and status the values
  // read "?, ?, CASE WHEN ? ...", with three parameters: the id, the status and the status again.
  if (stamp_enabled_at && status) {
    columns += "enabled_at, ";
    placeholders.append(kEnabledAtInsert).append(", ");
    params.push_back(*status);
    updates.append("enabled_at = ").append(kEnabledAtConflict).append(", ");
  }
  // Each fragment ends in a comma, so updated_at must close each list; this also keeps the
  // statement valid when no column is to be updated.
  std::string sql = "INSERT INTO mcp_plugin_configs (" + columns + "updated_at) VALUES (" + placeholders +
                    "datetime('now')) ON CONFLICT(plugin_id) DO UPDATE SET " + updates +
                    "updated_at = datetime('now')";
  return {std::move(sql), std::move(params)};
}

Result<StoredPluginLaunch> read_plugin_launch(const storage::NamedRow& row) {
  StoredPluginLaunch launch;
  const std::pair<std::string_view, std::string*> texts[] = {{"server_name", &launch.server_name},
                                                            {"args_json", &launch.args_json},
                                                            {"env_credential_refs", &launch.env_credential_refs},
                                                            {"status", &launch.status}};
  for (const auto& [column, field] : texts) {
    auto value = row.text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  // A failed read here, as for the inputs below, keeps the struct's default, while the other
  // columns return their error.
  if (auto transport = row.text("transport")) launch.transport = std::move(*transport);
  if (auto inputs = row.optional_text("non_secret_inputs_json"); inputs && *inputs)
    launch.non_secret_inputs_json = std::move(**inputs);
  // NULL is a valid command and stays an empty optional; only a failed read is an error.
  auto command = row.optional_text("command");
  if (!command) return fail(command.error());
  launch.command = std::move(*command);
  auto auto_connect = row.integer("auto_connect");
  if (!auto_connect) return fail(auto_connect.error());
  launch.auto_connect = *auto_connect;
  auto tool_count = row.integer("tool_count");
  if (!tool_count) return fail(tool_count.error());
  // Clamping before the cast avoids wrapping: -1 becomes 0 and 5000000000 becomes 4294967295.
  launch.tool_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*tool_count, 0, UINT32_MAX));
  return launch;
}

}  // namespace orvane::mcp
