/*
 * Turns an MCP plugin on or off, which touches the running server, its stored row and its secrets.
 * Enabling checks the plugin and its authentication, builds a configuration from the request,
 * prepares a server from it, saves the row and commits the server. The failure path depends on how
 * far the run got and on whether the plugin was enabled before. Disabling disconnects the server
 * first and marks the row after. Both take the lifecycle lock before the manager's lock, and that
 * order must be kept.
 */
#include "mcp/market/enable.hpp"

#include <system_error>

#include "logging/logger.hpp"
#include "mcp/import/transaction.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/browser.hpp"
#include "mcp/market/events.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/server_config.hpp"
#include "mcp/oauth/status.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"
#include "util/json_record.hpp"

namespace orvane::mcp::market {

namespace {

constexpr std::string_view kTarget = "orvane::mcp_market";

// Puts back what a failed build overwrote, so the server still running with
// the old values finds them again at its next start.
void restore_secrets(mcp::secret_store::McpSecretStore& secrets,
                     const std::map<std::string, std::optional<std::string>>& replaced) {
  for (const auto& [account, value] : replaced) {
    // No value means the account held nothing before the build, so it is deleted: with a mapped to
    // "old" and b to nothing, a is set to "old" again and b is removed.
    auto restored = value ? secrets.set_secret(account, *value) : secrets.delete_secret(account);
    // A failure is logged and the loop goes on, so one account does not keep the others from being
    // restored; the caller is not told.
    if (!restored)
      logging::warn(kTarget, "MCP 启用失败后恢复密钥失败",
                    {{"account", account}, {"error", restored.error().display()}});
  }
}

// Kept out of the coroutine: g++ 12 mishandles braced lists of temporaries there.
void warn_event_lost(const std::string& plugin_id, const std::string& error) {
  logging::warn(kTarget, "MCP 插件已启用，但启用事件写入失败", {{"plugin_id", plugin_id}, {"error", error}});
}

// One attempt to enable one plugin. The members gather what a later failure needs and are not
// reset, so an object serves a single call.
class Enabling {
 public:
  Enabling(const McpServices& services, McpPluginEnableRequest request, std::optional<McpNodeRuntime> node_runtime,
           std::optional<std::filesystem::path> profile_dir)
      : s_(services),
        request_(std::move(request)),
        node_(std::move(node_runtime)),
        profile_dir_(std::move(profile_dir)) {}

  runtime::Task<Text<McpPluginEnableResult>> run() {
    auto finding = find_market_plugin(&s_.storage.pool(), request_.plugin_id);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    plugin_ = std::move(*found);
    // The status found here already has the stored row laid over the catalog entry, so it tells
    // whether the plugin is enabled now. It must be read before the save changes the row.
    was_enabled_ = plugin_.status == McpPluginStatus::Enabled;
    // Refusals before the build return directly: at this point no secret has been replaced and no
    // row saved, so there is nothing to undo.
    if (plugin_.status == McpPluginStatus::Unavailable)
      co_return std::unexpected("MCP 插件当前不可用: " + request_.plugin_id);

    auto requiring = registered_auth_requirement(s_.storage.pool(), plugin_.id);
    auto requirement = co_await std::move(requiring);
    if (!requirement) co_return std::unexpected(std::move(requirement.error()));
    if (requirement->kind == RegisteredAuthKind::Unknown)
      co_return std::unexpected(
          std::string("配置来源未提供可信的认证结论；已拒绝启动 MCP，请重新导入并确认认证要求。"));
    if (requirement->kind == RegisteredAuthKind::Required && !requirement->has_verifiable_items &&
        plugin_.auth_type != "oauth")
      co_return std::unexpected(
          std::string("配置来源声明需要认证，但未提供可验证的配置项；已拒绝启动 MCP，请重新导入配置。"));
    if (plugin_.transport == "http" && plugin_.auth_type == "oauth") {
      auto checking = mcp::oauth::oauth_credentials_available(s_.storage, s_.secrets, plugin_.id);
      auto available = co_await std::move(checking);
      if (!available) co_return std::unexpected(std::move(available.error()));
      if (!*available) co_return std::unexpected(std::string("请先在插件详情完成 OAuth 授权，再启用。"));
    }

    // The row is read before activate overwrites it. A commit that fails later writes this copy
    // back, or deletes the new row when there was none.
    auto loading = load_persisted_config(s_.storage.pool(), plugin_.id);
    auto previous = co_await std::move(loading);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    previous_ = std::move(*previous);

    auto building = build_persisted_config(s_.storage, *s_.secrets, plugin_, request_);
    auto built = co_await std::move(building);
    if (!built) co_return co_await record_failure(std::move(built.error()));
    // Taken over before any later step can fail, since both failure paths restore secrets from
    // replaced_; while it is empty they restore nothing.
    replaced_ = std::move(built->replaced_secrets);
    PersistedMcpConfig config = std::move(built->config);

    // The browser plugin's arguments are replaced with ones made from the profile directory. They
    // go into config, so the server built below and the row saved in activate both start from
    // them.
    if (plugin_.id == kBrowserPluginId) {
      if (!profile_dir_) co_return undone(std::string("Orvane 浏览器数据目录不可用。"));
      std::error_code ec;
      std::filesystem::create_directories(*profile_dir_, ec);
      if (ec) co_return undone("无法创建 Orvane 浏览器数据目录: " + ec.message());
      config.args = playwright_persistent_args(*profile_dir_);
    }

    auto configuring = build_server_config_from_persisted(s_.storage.pool(), s_.secrets, config, node_, s_.blocking);
    auto server = co_await std::move(configuring);
    if (!server) co_return co_await record_failure(std::move(server.error()));

    auto activated = co_await activate(std::move(*server), config);
    if (!activated) {
      // record is true when the server could not be prepared or offered no tools, and such a
      // failure leaves an event. After a failed rollback, save or commit only the secrets are
      // given back.
      if (activated.error().record) co_return co_await record_failure(std::move(activated.error().text));
      co_return undone(std::move(activated.error().text));
    }

    push_market_event("enable", plugin_.id, "ok", "已启用 " + plugin_.display_name + "。");
    auto recording = record_persistent_event(s_.storage.writer(), plugin_.id, "enable", "ok", "MCP 插件已启用");
    // The plugin is running: a lost history line is not an enable failure.
    if (auto recorded = co_await std::move(recording); !recorded) warn_event_lost(plugin_.id, recorded.error());

    McpPluginEnableResult result{plugin_, config.server_name, tool_count_};
    result.plugin.status = McpPluginStatus::Enabled;
    result.plugin.tool_count = tool_count_;
    co_return result;
  }

 private:
  struct ActivationFailure {
    std::string text;
    bool record = false;  // goes through the failure recording
  };

  // Steps under the manager's lock: prepare, save as enabled, commit.
  runtime::Task<std::expected<void, ActivationFailure>> activate(mcp::McpServerConfig server,
                                                                 PersistedMcpConfig& config) {
    // The guard lives until this coroutine returns, so preparing, both writes and the commit or
    // rollback happen under one hold of the lock. prepare_activation_with_tools relies on it.
    auto guard = co_await s_.manager.mutex.lock();
    auto& manager = s_.manager.manager;
    auto preparing = prepare_activation_with_tools(manager, std::move(server));
    auto prepared = co_await std::move(preparing);
    if (!prepared)
      co_return std::unexpected(ActivationFailure{std::move(prepared.error().text), !prepared.error().rollback_failed});
    // Counted before prepared is moved away. A server without tools was refused above, so the
    // count is not zero and the check in mark_plugin_status passes.
    const auto count = static_cast<std::uint32_t>(prepared->snapshot.tools.size());

    config.status = "enabled";
    config.tool_count = count;
    auto saving = save_persisted_config(s_.storage.writer(), plugin_, config);
    auto saved = co_await std::move(saving);
    if (saved) {
      // The save keeps enabled_at; the mark stamps it.
      auto marking = mark_plugin_status(s_.storage.writer(), plugin_.id, "enabled", std::nullopt, count);
      saved = co_await std::move(marking);
    }
    if (!saved) {
      std::string text = std::move(saved.error());
      if (auto rolled = co_await manager.rollback_server_activation(std::move(*prepared)); !rolled)
        text += "; MCP runtime rollback failed: " + rolled.error().display();
      co_return std::unexpected(ActivationFailure{std::move(text), false});
    }

    // The row already says enabled when the commit fails, so it has to be taken back: an earlier
    // row is written over the new one, and a plugin that had none gets its row deleted. An error
    // in doing so is appended to the commit's.
    if (auto committed = co_await manager.commit_server_activation(std::move(*prepared)); !committed) {
      std::string text = committed.error().display();
      Text<void> restored;
      if (previous_) {
        auto saving_back = save_persisted_config(s_.storage.writer(), plugin_, *previous_);
        restored = co_await std::move(saving_back);
      } else {
        auto deleting = exec_with_params(s_.storage.writer(), kDeleteRowSql, {plugin_.id});
        restored = co_await std::move(deleting);
      }
      if (!restored) text += "; durable MCP rollback failed: " + restored.error();
      co_return std::unexpected(ActivationFailure{std::move(text), false});
    }
    tool_count_ = count;
    co_return std::expected<void, ActivationFailure>{};
  }

  // A failure that records nothing; an enabled plugin gets its secrets back.
  std::unexpected<std::string> undone(std::string text) {
    if (was_enabled_) restore_secrets(*s_.secrets, replaced_);
    return std::unexpected(std::move(text));
  }

  // An enabled plugin keeps its row and gets its secrets back; any other gets a needs_config row.
  // If writing the row or the event fails, that error is returned in place of text.
  runtime::Task<Text<McpPluginEnableResult>> record_failure(std::string text) {
    if (was_enabled_) {
      restore_secrets(*s_.secrets, replaced_);
    } else {
      auto saving = save_enable_failure_config(s_.storage, plugin_, request_.auto_connect);
      if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
    }
    auto recording = record_enable_failure_event(s_.storage.writer(), plugin_);
    if (auto recorded = co_await std::move(recording); !recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return std::unexpected(std::move(text));
  }

  const McpServices& s_;
  McpPluginEnableRequest request_;
  std::optional<McpNodeRuntime> node_;
  std::optional<std::filesystem::path> profile_dir_;
  McpMarketPlugin plugin_;
  bool was_enabled_ = false;
  std::optional<PersistedMcpConfig> previous_;
  std::map<std::string, std::optional<std::string>> replaced_;
  std::uint32_t tool_count_ = 0;
};

}  // namespace

runtime::Task<std::expected<mcp::McpServerActivation, PrepareFailure>> prepare_activation_with_tools(
    mcp::McpManager& manager, mcp::McpServerConfig server) {
  auto prepared = co_await manager.prepare_server_activation(std::move(server));
  // The flag stays false here, so activate asks for the failure to be recorded, as it does for the
  // zero-tools text. Only a rollback that fails sets it.
  if (!prepared) co_return std::unexpected(PrepareFailure{prepared.error().display()});
  if (!prepared->snapshot.tools.empty()) co_return std::move(*prepared);
  if (auto rolled = co_await manager.rollback_server_activation(std::move(*prepared)); !rolled)
    co_return std::unexpected(PrepareFailure{rolled.error().display(), true});
  co_return std::unexpected(PrepareFailure{std::string(kZeroToolsMessage)});
}

BOOST_DESCRIBE_STRUCT(McpPluginEnableRequest, (), (plugin_id, input_values, auto_connect))

Result<McpPluginEnableRequest> read_enable_request(const nlohmann::json& value) {
  return util::read_record<McpPluginEnableRequest>(
      value, {.expected = "struct McpPluginEnableRequest", .form = util::JsonForm::ObjectOrFullArray});
}

BOOST_DESCRIBE_STRUCT(McpPluginEnableResult, (), (plugin, server_name, tool_count))

nlohmann::ordered_json to_json(const McpPluginEnableResult& result) { return util::record_json(result); }

runtime::Task<Text<McpPluginEnableResult>> mcp_plugin_enable_impl(const McpServices& services,
                                                                  McpPluginEnableRequest request,
                                                                  std::optional<McpNodeRuntime> node_runtime,
                                                                  std::optional<std::filesystem::path> profile_dir) {
  // Held until the run has ended, so a disable waits for it. The manager's lock is taken later,
  // inside activate.
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  Enabling enabling(services, std::move(request), std::move(node_runtime), std::move(profile_dir));
  co_return co_await enabling.run();
}

runtime::Task<Text<McpMarketPlugin>> mcp_plugin_disable_impl(const McpServices& services, std::string plugin_id) {
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  auto finding = find_market_plugin(&services.storage.pool(), plugin_id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return plugin;
  {
    // The inner block releases the manager's lock before the row is marked. If disconnecting
    // fails, the row still says what it said before.
    auto guard = co_await services.manager.mutex.lock();
    if (auto gone = co_await services.manager.manager.disconnect_server(plugin_id); !gone)
      co_return std::unexpected(gone.error().display());
  }
  // Only the status, error and count are changed, so the stored launch, inputs and credential
  // references remain for the next enable. A count of 0 is accepted because the status is not
  // enabled.
  auto marking = mark_plugin_status(services.storage.writer(), plugin_id, "draft", std::nullopt, 0);
  if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(std::move(marked.error()));
  push_market_event("disable", plugin_id, "ok", "已停用 " + plugin->display_name + "。");
  auto recording = record_persistent_event(services.storage.writer(), plugin_id, "disable", "ok", "MCP 插件已停用");
  if (auto recorded = co_await std::move(recording); !recorded) co_return std::unexpected(std::move(recorded.error()));
  plugin->status = McpPluginStatus::Draft;
  plugin->tool_count = 0;
  co_return plugin;
}

runtime::Task<std::expected<McpPluginEnableResult, mcp::import::McpFailureV1>> mcp_plugin_enable_command(
    const McpServices& services, runtime::Runtime& rt, const platform::Shell& shell, McpPluginEnableRequest request) {
  using mcp::import::McpFailureV1;
  auto preparing = prepare_mcp_node_runtime(rt, shell);
  auto prepared = co_await std::move(preparing);
  std::optional<McpNodeRuntime> node;
  // Without a managed Node runtime the enable goes on with node empty; the error is dropped here,
  // and building the server configuration gets the empty value.
  if (prepared) node = std::move(*prepared);
  std::optional<std::filesystem::path> profile_dir;
  if (request.plugin_id == kBrowserPluginId) {
    auto dir = managed_browser_profile_dir(shell);
    // A missing profile directory ends the command before the enable starts, so this failure is
    // classified but not persisted.
    if (!dir) co_return std::unexpected(McpFailureV1::from_enable_error(dir.error()));
    profile_dir = std::move(*dir);
  }
  const std::string plugin_id = request.plugin_id;
  auto enabling = mcp_plugin_enable_impl(services, std::move(request), std::move(node), std::move(profile_dir));
  auto enabled = co_await std::move(enabling);
  if (enabled) co_return std::move(*enabled);
  auto failure = McpFailureV1::from_enable_error(enabled.error());
  // The outcome of persisting is not looked at; the caller gets the enable failure either way.
  auto persisting = mcp::import::persist_enable_failure(services.storage, plugin_id, failure);
  co_await std::move(persisting);
  co_return std::unexpected(std::move(failure));
}

}  // namespace orvane::mcp::market
