/*
 * Brings stored rows, credentials and live connections into line with what the bundles declare. A
 * reconcile first removes servers that were owned before and are declared no longer, then walks
 * the declared ones: secrets go to the credential store, the row is written as "needs_config" or
 * "draft", and a draft is read back, checked for its owner and connected with a callback that
 * turns it enabled. A storage, removal or ownership error ends the whole pass, while a failed
 * connect is only recorded in that server's row. Removal runs from the live connection through the
 * secrets to the database rows.
 */
#include "mcp/market/bundle.hpp"

#include <algorithm>
#include <array>

#include "mcp/manager.hpp"
#include "mcp/market/auto_connect.hpp"
#include "mcp/market/credentials.hpp"
#include "mcp/market/enable.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/server_config.hpp"
#include "mcp/oauth/status.hpp"
#include "mcp/oauth_store.hpp"
#include "mcp/plugin_config_row.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/sha256.hpp"

namespace orvane::mcp::market {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;
using plugin_market::BundleMcpAuthKind;
using Kind = plugin_market::BundleMcpResolution::Kind;

// Only the draft row of this owner turns enabled.
constexpr std::string_view kEnabledSql = R"sql(UPDATE mcp_plugin_configs
         SET status = 'enabled', last_error = NULL, tool_count = ?, enabled_at = datetime('now'), updated_at = datetime('now')
         WHERE plugin_id = ? AND server_name = ? AND status = 'draft'
           AND json_extract(non_secret_inputs_json, '$.bundle_owner_plugin_id') = ?)sql";
constexpr std::string_view kCredentialIdsSql = "SELECT id FROM connector_credentials WHERE connector = ?";
constexpr std::string_view kDeleteOAuthSql = "DELETE FROM mcp_oauth_credentials WHERE plugin_id = ?";
constexpr std::string_view kDescription =
    "由插件 Bundle 托管的 MCP 服务；其配置与密钥只由后端 MCP 状态机持有。";
constexpr std::string_view kInstallNotes = "由 Bundle 导入；停用或卸载 Bundle 时只清理该托管条目。";
constexpr std::string_view kMissingInputs = "Bundle MCP 需要用户补齐配置或 OAuth 授权。";

// The text stored in the row's auth_type column. None leaves the switch and takes the final
// return, as would a value outside the enum.
std::string_view auth_type_of(BundleMcpAuthKind kind) {
  switch (kind) {
    case BundleMcpAuthKind::Secrets: return "api_key";
    case BundleMcpAuthKind::OAuth: return "oauth";
    case BundleMcpAuthKind::None: break;
  }
  return "none";
}

std::string owner_changed(const std::string& id) { return "Bundle MCP " + id + " 的持久化所有权在激活前发生变化"; }

// The guard lives until the coroutine returns, so the manager's mutex stays held across the
// awaited disconnect. The id is taken by value because the coroutine may outlast the caller's
// string.
runtime::Task<Text<void>> disconnect(mcp::SharedMcpManager& shared, std::string server_id) {
  auto guard = co_await shared.mutex.lock();
  if (auto gone = co_await shared.manager.disconnect_server(std::move(server_id)); !gone)
    co_return std::unexpected(gone.error().display());
  co_return Text<void>{};
}

// The declared server as a stored row, with the references built so far.
PersistedMcpConfig bundle_persisted_config(const BundleMcpServerSpec& spec, std::map<std::string, std::string> refs) {
  PersistedMcpConfig row;
  // One id serves as plugin id and server name, so the row, the live connection and the "mcp:"
  // credentials can all be found from spec.id.
  row.plugin_id = row.server_name = spec.id;
  row.transport = spec.is_http ? "http" : "stdio";
  row.command = spec.command;
  row.args = spec.args;
  row.env_credential_refs = std::move(refs);
  // The owner is kept inside the non-secret inputs because both owned_by and the condition in
  // kEnabledSql look for it there; renaming this key means changing all three places.
  row.non_secret_inputs = {{"bundle_owner_plugin_id", spec.plugin_id},
                           {"bundle_declared_name", spec.name}};
  if (spec.url) row.non_secret_inputs["remote_url"] = *spec.url;
  row.auto_connect = true;
  return row;
}

// Turns the draft row of this owner enabled; no row changed means the owner
// or the status moved meanwhile, and the server must not go live under a row
// that says otherwise.
runtime::Task<Text<void>> mark_owned_enabled(storage::StorageEngine& storage, std::string plugin_id,
                                             std::string server_name, std::string owner, std::uint32_t count) {
  // The reply carries the number of changed rows, since an UPDATE that matches nothing is no SQL
  // error and would otherwise pass for success.
  auto updating = wa::request<std::uint64_t>(storage.writer(), [&](wa::Count reply) {
    return wa::WriteOp(wa::ExecRawWithParamsCount{std::string(kEnabledSql), {count, plugin_id, server_name, owner},
                                                  std::move(reply)});
  });
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(map_err(updated.error()));
  if (*updated == 0) co_return std::unexpected(owner_changed(plugin_id));
  co_return Text<void>{};
}

// A missing key or a value that is not a string counts as not owned. The type is tested first
// because get<std::string>() throws on any other JSON type.
bool owned_by(const PersistedMcpConfig& row, const std::string& owner) {
  auto it = row.non_secret_inputs.find("bundle_owner_plugin_id");
  return it != row.non_secret_inputs.end() && it->is_string() && it->get<std::string>() == owner;
}

// The bundle's own permissions and sources stay as first written.
storage::write_actor::Statement bundle_config_upsert(const BundleMcpServerSpec& spec, const PersistedMcpConfig& row,
                                                     std::string status, std::optional<std::string> last_error) {
  // Starts as an explicit object so that a server without references stores "{}"; a default json
  // value would be dumped as "null".
  json refs = json::object();
  for (const auto& [target, id] : row.env_credential_refs) refs[target] = id;
  return mcp::plugin_config_upsert({{"plugin_id", row.plugin_id},
                                    {"server_name", row.server_name},
                                    {"display_name", spec.plugin_id + " / " + spec.name},
                                    {"description", std::string(kDescription)},
                                    {"category", "bundle"},
                                    {"provider", "bundle:" + spec.plugin_id},
                                    {"official_status", "bundle"},
                                    {"auth_type", std::string(auth_type_of(spec.credential_kind))},
                                    {"permissions_json", "[]", true},
                                    {"source_urls_json", "[]", true},
                                    {"install_notes", std::string(kInstallNotes)},
                                    {"transport", row.transport},
                                    {"command", row.command ? json(*row.command) : json(nullptr)},
                                    {"args_json", json(row.args).dump()},
                                    {"env_credential_refs", refs.dump()},
                                    {"non_secret_inputs_json", row.non_secret_inputs.dump()},
                                    {"approval_policy", "all_ask"},
                                    {"risk_level", "high"},
                                    {"status", std::move(status)},
                                    {"last_error", last_error ? json(*last_error) : json(nullptr)},
                                    {"auto_connect", 1},
                                    {"tool_count", 0},
                                    {"source_kind", "bundle"}},
                                   false);
}

}  // namespace

// The key has 27 characters whatever the variable's name holds: 11 of prefix and 16 of digest. The
// same name gives the same key on each reconcile, so a changed value is stored under the key used
// before.
std::string bundle_env_input_key(std::string_view variable) {
  return "bundle_env_" + util::sha256_hex(variable).substr(0, 16);
}

// spec and row are references, so the caller must keep both alive until the task has finished. The
// statement text and its parameters are separate members of the pair, which is why the second can
// be moved while the first is still read.
runtime::Task<Text<void>> save_bundle_persisted_config(storage::StorageEngine& storage, const BundleMcpServerSpec& spec,
                                                       const PersistedMcpConfig& row, std::string status,
                                                       std::optional<std::string> last_error) {
  auto upsert = bundle_config_upsert(spec, row, std::move(status), std::move(last_error));
  auto writing = exec_with_params(storage.writer(), upsert.first, std::move(upsert.second));
  co_return co_await std::move(writing);
}

runtime::Task<Text<void>> reconcile_bundle_mcp_bindings_locked(runtime::Runtime& rt, const platform::Shell& shell,
                                                               const McpServices& services,
                                                               std::vector<BundleMcpServerSpec> declared,
                                                               std::vector<std::string> previously_owned) {
  // Servers resolved to Playwright are counted here too if their id is bundle managed, so the
  // removal loop keeps them even though the main loop skips them.
  std::vector<std::string> declared_ids;
  for (const auto& spec : declared)
    if (is_bundle_managed_server_id(spec.id)) declared_ids.push_back(spec.id);
  for (const auto& id : previously_owned) {
    if (std::ranges::find(declared_ids, id) != declared_ids.end()) continue;
    auto removing = remove_bundle_mcp_server(services, id);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
  }

  // A runtime that cannot be prepared does not end the pass: node stays empty, rows and
  // credentials are still written, and the empty value is handed on to each connect.
  auto preparing = prepare_mcp_node_runtime(rt, shell);
  auto prepared = co_await std::move(preparing);
  std::optional<McpNodeRuntime> node;
  if (prepared) node = std::move(*prepared);
  std::vector<std::string> live;
  {
    // The inner block gives the mutex back before the loop below, where disconnect takes the same
    // one. The list is a snapshot and is not refreshed while servers are worked through.
    auto guard = co_await services.manager.mutex.lock();
    live = co_await services.manager.manager.list_connected();
  }
  auto is_live = [&](const std::string& id) { return std::ranges::find(live, id) != live.end(); };

  for (const auto& spec : declared) {
    if (spec.resolution.kind == Kind::Playwright) continue;
    const std::string& id = spec.id;
    auto loading = load_persisted_config(services.storage.pool(), id);
    auto stored = co_await std::move(loading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Begins with the stored references so that those not stored anew below survive the rewrite of
    // the row. A server seen for the first time begins with an empty map.
    std::map<std::string, std::string> refs = *stored ? (*stored)->env_credential_refs : std::map<std::string, std::string>{};

    for (const auto& [variable, value] : spec.env) {
      // A value with a placeholder is no finished secret, so its text is not stored as one; a
      // reference kept from an earlier row stays in the map.
      if (value_contains_bundle_placeholder(value)) continue;
      auto storing = store_mcp_credential(services.storage.writer(), *services.secrets, id,
                                          bundle_env_input_key(variable), value);
      auto credential = co_await std::move(storing);
      if (!credential) co_return std::unexpected(std::move(credential.error()));
      refs[variable] = std::move(*credential);
    }
    // Comes after the variables, so the token's reference replaces one that a variable named
    // AUTHORIZATION may have set.
    if (spec.bearer_token) {
      auto storing = store_mcp_credential(services.storage.writer(), *services.secrets, id, "bundle_bearer",
                                          *spec.bearer_token);
      auto credential = co_await std::move(storing);
      if (!credential) co_return std::unexpected(std::move(credential.error()));
      refs["AUTHORIZATION"] = std::move(*credential);
    }
    PersistedMcpConfig row = bundle_persisted_config(spec, std::move(refs));

    // A server that cannot start yet still gets its row, so the reason has a place to be shown.
    // Missing inputs get a fixed message plus the list of inputs; other kinds bring their own
    // message.
    if (spec.resolution.kind != Kind::Ready) {
      std::string reason = spec.resolution.kind == Kind::NeedsInputs ? std::string(kMissingInputs)
                                                                       : spec.resolution.message;
      if (spec.resolution.kind == Kind::NeedsInputs) row.non_secret_inputs["bundle_missing_inputs"] = spec.resolution.inputs;
      auto saving = save_bundle_persisted_config(services.storage, spec, row, "needs_config", std::move(reason));
      if (auto saved = co_await std::move(saving); !saved) co_return saved;
      // A server still running from an earlier declaration must not go on beside a row that says
      // "needs_config". The row is saved first, so an error in disconnecting leaves the reason
      // stored.
      if (is_live(id)) {
        auto disconnecting = disconnect(services.manager, id);
        if (auto gone = co_await std::move(disconnecting); !gone) co_return gone;
      }
      continue;
    }

    // The row has to be "draft" before the connect, because mark_owned_enabled changes a row in no
    // other status.
    auto saving = save_bundle_persisted_config(services.storage, spec, row, "draft", std::nullopt);
    if (auto saved = co_await std::move(saving); !saved) co_return saved;
    // The connect works from what the database holds, not from the row built above, so a row that
    // vanished or changed owner in between is noticed before anything starts.
    auto reloading = load_persisted_config(services.storage.pool(), id);
    auto reloaded = co_await std::move(reloading);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    if (!*reloaded) co_return std::unexpected("Bundle MCP " + id + " 的持久化配置在激活前消失");
    if (!owned_by(**reloaded, spec.plugin_id)) co_return std::unexpected(owner_changed(id));

    // The callback keeps its own copies of row and owner; storage is a reference and belongs to
    // services. mark_owned_enabled takes its strings by value, so its task does not lean on the
    // callback's copies.
    BeforeCommit mark = [&storage = services.storage, row = **reloaded, owner = spec.plugin_id](std::uint32_t count) {
      return mark_owned_enabled(storage, row.plugin_id, row.server_name, owner, count);
    };
    auto connecting = connect_persisted_config(services, **reloaded, node, std::move(mark));
    // One server's failed connect is written to its row with a tool count of 0 and the loop goes
    // on to the next; only a failure to write that mark ends the pass.
    if (auto connected = co_await std::move(connecting); !connected) {
      auto marking = mark_plugin_status(services.storage.writer(), id, "needs_config", connected.error(), 0);
      if (auto marked = co_await std::move(marking); !marked) co_return marked;
    }
  }
  co_return Text<void>{};
}

runtime::Task<Text<void>> remove_bundle_mcp_server(const McpServices& services, std::string server_id) {
  // An id outside the bundle range is a success without effect, so a foreign id in the caller's
  // list cannot cost another plugin its row.
  if (!is_bundle_managed_server_id(server_id)) co_return Text<void>{};
  // The server is stopped before its credentials go, and an error here leaves all of them in
  // place.
  auto disconnecting = disconnect(services.manager, server_id);
  if (auto gone = co_await std::move(disconnecting); !gone) co_return gone;
  const std::string connector = "mcp:" + server_id;
  // The ids must be read before the credential rows are deleted, since the loop below knows the
  // secrets only by them. If a secret cannot be deleted, the rows are still there and a repeated
  // call finds the ids again.
  auto reading = storage::query_rows(services.storage.pool(), kCredentialIdsSql, {connector},
                                     [](storage::sqlite::Statement& s) { return s.column_text(0); });
  auto ids = co_await std::move(reading);
  if (!ids) co_return std::unexpected(map_err(ids.error()));
  for (const auto& id : *ids)
    if (auto deleted = services.secrets->delete_secret(id); !deleted) co_return std::unexpected(deleted.error().display());
  (void)services.secrets->delete_secret(mcp::oauth_store::oauth_credential_id(server_id));
  (void)services.secrets->delete_secret(mcp::oauth::client_secret_credential_id(server_id));
  // The first statement is keyed by "mcp:" plus the id, the other two by the bare id. They are
  // written one after another, and the first error stops the rest; the server's row is last, so it
  // outlives a failure in the earlier two.
  const std::array<std::pair<std::string_view, std::string>, 3> deletes = {
      {{kDeleteCredentialsSql, connector}, {kDeleteOAuthSql, server_id}, {kDeleteRowSql, server_id}}};
  for (const auto& [sql, param] : deletes) {
    auto deleting = exec_with_params(services.storage.writer(), sql, {param});
    if (auto done = co_await std::move(deleting); !done) co_return done;
  }
  co_return Text<void>{};
}

runtime::Task<Text<void>> remove_bundle_mcp_bindings_locked(const McpServices& services,
                                                            std::vector<std::string> server_ids) {
  // Stops at the first error: ids before it are already removed, ids after it are untouched.
  for (auto& id : server_ids) {
    auto removing = remove_bundle_mcp_server(services, std::move(id));
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
  }
  co_return Text<void>{};
}

}  // namespace orvane::mcp::market
