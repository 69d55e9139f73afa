/*
 * Keeps plugin configurations in mcp_plugin_configs and lays them over the catalog. Reads go
 * through the read pool row by row; a write goes to the write actor as one statement with its
 * parameters. A plugin lookup starts from a market snapshot and, given a pool, overlays the stored
 * statuses and tool counts and appends the rows the catalog does not list, so later steps treat
 * both kinds alike. Saving a row and marking its status are separate writes: the save passes no
 * last error, and the mark sets it and stamps the time of enabling.
 */
#include "mcp/market/persisted.hpp"

#include <map>
#include <utility>

#include <algorithm>

#include "mcp/plugin_config_row.hpp"
#include "storage/named_row.hpp"
#include "storage/read_pool.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_actor.hpp"
#include "util/json_reader.hpp"

namespace orvane::mcp::market {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

constexpr std::string_view kLoadSql = R"sql(SELECT plugin_id, server_name, transport, command, args_json, env_credential_refs,
                non_secret_inputs_json, status, auto_connect, tool_count
         FROM mcp_plugin_configs WHERE plugin_id = ?)sql";

// The status is bound twice, for the column and for the CASE, so the order is status, last_error,
// tool_count, status, plugin_id. enabled_at moves only on 'enabled'; a later 'draft' keeps the
// time of the last enable. An id without a row updates nothing and is no SQL error.
constexpr std::string_view kMarkSql = R"sql(UPDATE mcp_plugin_configs
         SET status = ?, last_error = ?, tool_count = ?, enabled_at = CASE WHEN ? = 'enabled' THEN datetime('now') ELSE enabled_at END, updated_at = datetime('now')
         WHERE plugin_id = ?)sql";

// No WHERE: every row is overlaid. The columns must cover what row_to_market_plugin and
// stored_launch read by name.
constexpr std::string_view kOverlaySql = R"sql(SELECT plugin_id, display_name, description, category, provider, official_status,
                auth_type, permissions_json, source_urls_json, install_notes, transport,
                risk_level, status, tool_count, command, args_json, non_secret_inputs_json
         FROM mcp_plugin_configs)sql";

// Clamps a signed column to the unsigned count: -3 gives 0, 12 stays 12, and 5000000000 gives
// 4294967295 instead of wrapping to 705032704.
std::uint32_t count_of(std::int64_t stored) {
  if (stored <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(stored, UINT32_MAX));
}

Text<std::vector<std::string>> string_array(const std::string& text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(map_err(parsed.error()));
  auto read = util::read_as<std::vector<std::string>>(*parsed);
  if (!read) return std::unexpected(map_err(read.error()));
  return std::move(*read);
}

// The stored launch as one line for display: a word that is empty or holds
// white space or a quote is written in double quotes.
std::string launch_line(const std::string& command, const std::vector<std::string>& args) {
  // With the command npx and the arguments -y, my dir and an empty one, the line is npx -y "my
  // dir" "". Inside quotes a double quote gets a backslash, while a backslash is copied as it
  // stands.
  auto word = [](const std::string& w) {
    if (!w.empty() && w.find_first_of(" \t\r\n\"'") == std::string::npos) return w;
    std::string quoted = "\"";
    for (char c : w) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return quoted + "\"";
  };
  std::string line = word(command);
  for (const auto& a : args) line += " " + word(a);
  return line;
}

// The launch of a row the catalog does not list: its command line, or the
// address of a remote server. Unreadable launch columns show no launch.
void stored_launch(const storage::NamedRow& row, McpMarketPlugin& p) {
  auto command = row.optional_text("command");
  auto args = row.text("args_json");
  // optional_text can fail or hold no value, hence the two checks on command; a null command, as a
  // failed http enable stores it, leaves the preview alone.
  if (command && *command && args) {
    if (auto list = string_array(*args)) p.command_preview = launch_line(**command, *list);
  }
  auto inputs = row.optional_text("non_secret_inputs_json");
  if (!inputs || !*inputs) return;
  // Parsing without exceptions gives a discarded value on bad text, which is not an object, so the
  // address is just left out.
  auto parsed = json::parse(**inputs, nullptr, false);
  if (parsed.is_object() && parsed.contains("remote_url") && parsed["remote_url"].is_string())
    p.remote_url = parsed["remote_url"].get<std::string>();
}

// Mixes two sources: the descriptive columns come from plugin, the launch, inputs and state from
// config, and the approval policy from the draft of plugin. Lists and maps are stored as JSON
// text, so the arguments -y and pkg become ["-y","pkg"], the form string_array reads. last_error
// is passed as null, so a caller with an error to keep must mark it afterwards.
wa::Statement config_statement(const McpMarketPlugin& plugin, const PersistedMcpConfig& config) {
  auto draft = plugin_config_draft(plugin);
  return mcp::plugin_config_upsert({{"plugin_id", config.plugin_id},
                                    {"server_name", config.server_name},
                                    {"display_name", plugin.display_name},
                                    {"description", plugin.description},
                                    {"category", plugin.category},
                                    {"provider", plugin.provider},
                                    {"official_status", plugin.official_status},
                                    {"auth_type", plugin.auth_type},
                                    {"permissions_json", json(plugin.permissions).dump()},
                                    {"source_urls_json", json(plugin.source_urls).dump()},
                                    {"install_notes", plugin.install_notes},
                                    {"transport", config.transport},
                                    {"command", config.command ? json(*config.command) : json(nullptr)},
                                    {"args_json", json(config.args).dump()},
                                    {"env_credential_refs", json(config.env_credential_refs).dump()},
                                    {"non_secret_inputs_json", config.non_secret_inputs.dump()},
                                    {"approval_policy", draft.approval_policy},
                                    {"risk_level", std::string(risk_name(plugin.risk_level))},
                                    {"status", config.status},
                                    {"auto_connect", config.auto_connect ? 1 : 0},
                                    {"tool_count", config.tool_count},
                                    {"last_error", nullptr}},
                                   false);
}

}  // namespace

bool is_installed_status(McpPluginStatus s) {
  return s == McpPluginStatus::Draft || s == McpPluginStatus::Enabled || s == McpPluginStatus::NeedsConfig ||
         s == McpPluginStatus::Failed;
}

runtime::Task<Text<void>> exec_with_params(const wa::WriteTx& writer, std::string_view sql,
                                           std::vector<json> params) {
  // The lambda refers to sql and params in this frame, which waits for the reply; the caller must
  // keep the text behind sql alive that long. The parameters must match the question marks in
  // order.
  auto running = wa::request<void>(writer, [&](wa::Done reply) {
    return wa::ExecRawWithParams{std::string(sql), std::move(params), std::move(reply)};
  });
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(map_err(done.error()));
  co_return Text<void>{};
}

runtime::Task<Text<void>> save_persisted_config(const wa::WriteTx& writer, const McpMarketPlugin& plugin,
                                                const PersistedMcpConfig& config) {
  auto upsert = config_statement(plugin, config);
  auto running = exec_with_params(writer, upsert.first, std::move(upsert.second));
  co_return co_await std::move(running);
}

runtime::Task<Text<std::optional<PersistedMcpConfig>>> load_persisted_config(storage::read_pool::ReadPool& pool,
                                                                             std::string plugin_id) {
  // Three outcomes: unset means no row, a value is the row, an error means the row could not be
  // read into a config. on_row itself reports no failure, so the mapping error comes out below
  // with its own text.
  std::optional<Text<PersistedMcpConfig>> found;
  storage::RowFn on_row = [&](const storage::sqlite::Statement& row) -> Result<void> {
    if (!found) found = row_to_persisted_config(row);
    return {};
  };
  auto reading = storage::for_each_row(pool, kLoadSql, {json(std::move(plugin_id))}, std::move(on_row));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(map_err(read.error()));
  if (!found) co_return std::optional<PersistedMcpConfig>{};
  if (!*found) co_return std::unexpected(std::move(found->error()));
  co_return std::optional<PersistedMcpConfig>(std::move(**found));
}

runtime::Task<Text<void>> mark_plugin_status(const wa::WriteTx& writer, std::string plugin_id, std::string status,
                                             std::optional<std::string> last_error, std::uint32_t tool_count) {
  // Refused before any write, so the row keeps its old status. Marking a plugin draft or
  // needs_config with a count of 0 passes.
  if (status == "enabled" && tool_count == 0)
    co_return std::unexpected(std::string("MCP tools/list returned zero tools; refusing to mark the plugin enabled."));
  std::vector<json> params = {status, last_error ? json(*last_error) : json(nullptr), tool_count, status,
                              std::move(plugin_id)};
  auto running = exec_with_params(writer, kMarkSql, std::move(params));
  co_return co_await std::move(running);
}

Text<McpMarketPlugin> row_to_market_plugin(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  McpMarketPlugin p;
  std::string permissions, sources, risk, status;
  std::int64_t tool_count = 0;
  // Pairs a column name with a reference to where its text goes, so one loop fills both the locals
  // parsed below and the fields of p; the first unreadable column fails the row.
  struct TextColumn {
    std::string_view name;
    std::string& out;
  };
  const TextColumn texts[] = {
      {"permissions_json", permissions}, {"source_urls_json", sources},   {"risk_level", risk},
      {"status", status},                {"transport", p.transport},    {"plugin_id", p.id},
      {"display_name", p.display_name},  {"description", p.description}, {"category", p.category},
      {"provider", p.provider},          {"official_status", p.official_status},
      {"auth_type", p.auth_type},        {"install_notes", p.install_notes},
  };
  for (const auto& column : texts) {
    auto value = row.text(column.name);
    if (!value) return std::unexpected(map_err(value.error()));
    column.out = std::move(*value);
  }
  auto count = row.integer("tool_count");
  if (!count) return std::unexpected(map_err(count.error()));
  tool_count = *count;
  auto permission_list = string_array(permissions);
  if (!permission_list) return std::unexpected(permission_list.error());
  auto source_list = string_array(sources);
  if (!source_list) return std::unexpected(source_list.error());
  p.permissions = std::move(*permission_list);
  p.source_urls = std::move(*source_list);
  p.risk_level = risk_level_from_key(risk);
  p.tool_count = count_of(tool_count);
  // Needs p.tool_count set first, since the status is derived from the stored word and the count
  // together.
  p.status = persisted_plugin_status(status, p.tool_count);
  p.requires_approval = true;
  // Returns no error: bad permission or source lists fail the row above, but a bad launch only
  // leaves the preview out.
  stored_launch(row, p);
  return p;
}

// Example: the catalog lists a and b, and the table holds a as enabled with 3 tools and c as
// draft. Afterwards a has the status derived from enabled and 3, b keeps its catalog state, and c
// is appended. On an error plugins may already hold appended rows, so the callers here give up
// their snapshot.
runtime::Task<Text<void>> apply_persisted_statuses(storage::read_pool::ReadPool& pool,
                                                   std::vector<McpMarketPlugin>& plugins) {
  std::map<std::string, std::pair<std::string, std::uint32_t>, std::less<>> stored;
  // Keeps the row's error text as it was, since the Result returned from on_row carries it wrapped
  // in an OrvaneError; it is therefore checked before read.
  std::optional<std::string> mapping_error;
  storage::RowFn on_row = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    storage::NamedRow row(stmt);
    auto id = row.text("plugin_id");
    if (!id) return fail(id.error());
    auto status = row.text("status");
    if (!status) return fail(status.error());
    auto count = row.integer("tool_count");
    if (!count) return fail(count.error());
    bool known = false;
    for (const auto& p : plugins) known = known || p.id == *id;
    if (!known) {
      auto plugin = row_to_market_plugin(stmt);
      if (!plugin) {
        mapping_error = std::move(plugin.error());
        return fail(OrvaneError::other(*mapping_error));
      }
      plugins.push_back(std::move(*plugin));
    }
    stored[std::move(*id)] = {std::move(*status), count_of(*count)};
    return {};
  };
  auto reading = storage::for_each_row(pool, kOverlaySql, {}, std::move(on_row));
  auto read = co_await std::move(reading);
  if (mapping_error) co_return std::unexpected(std::move(*mapping_error));
  if (!read) co_return std::unexpected(map_err(read.error()));
  // Done after the read, so no catalog entry changes status when reading fails.
  for (auto& p : plugins) {
    auto it = stored.find(p.id);
    if (it == stored.end()) continue;
    p.status = persisted_plugin_status(it->second.first, it->second.second);
    p.tool_count = it->second.second;
  }
  co_return Text<void>{};
}

runtime::Task<Text<McpMarketPlugin>> find_market_plugin(storage::read_pool::ReadPool* pool, std::string plugin_id) {
  auto snapshot = market_snapshot();
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // Without a pool only the catalog is searched; with one, rows outside the catalog can be found
  // too.
  if (pool) {
    auto overlaying = apply_persisted_statuses(*pool, *snapshot);
    auto overlaid = co_await std::move(overlaying);
    if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
  }
  for (auto& p : *snapshot)
    if (p.id == plugin_id) co_return std::move(p);
  co_return std::unexpected("MCP 插件不存在: " + plugin_id);
}

runtime::Task<Text<std::vector<McpMarketPlugin>>> configured_installed_mcp_plugins(
    storage::read_pool::ReadPool& pool) {
  auto snapshot = market_snapshot();
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto overlaying = apply_persisted_statuses(pool, *snapshot);
  auto overlaid = co_await std::move(overlaying);
  if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
  std::vector<McpMarketPlugin> out;
  // Catalog order is kept, with the rows the catalog does not list at the end.
  for (auto& p : *snapshot)
    if (is_installed_status(p.status)) out.push_back(std::move(p));
  co_return out;
}

runtime::Task<Text<McpPluginConfigDraft>> mcp_plugin_get_config_draft_impl(storage::read_pool::ReadPool& pool,
                                                                           std::string plugin_id) {
  auto finding = find_market_plugin(&pool, std::move(plugin_id));
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  // plugin stays in this frame until the await ends, as the resolver takes it by reference.
  auto resolving = resolved_plugin_config_draft(pool, *plugin);
  co_return co_await std::move(resolving);
}

}  // namespace orvane::mcp::market
