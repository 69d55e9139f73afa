/*
 * Judges how close one MCP plugin is to running, as a checklist with two verdict flags or as a
 * connection test with a single status. Both entry points begin in subject_of, which gathers the
 * node runtime and the plugin's catalog entry laid over with its stored row. The checklist path
 * then loads the stored row, the resolved draft and the auth requirement, and hands them to
 * plugin_enable_readiness, which does no I/O of its own. The test path either looks up the catalog
 * command or, for an installed server outside the catalog, probes the stored launch. A test that
 * yields a result also pushes a market event.
 */
#include "mcp/market/readiness.hpp"

#include <algorithm>

#include "auth/unicode_text.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/server_config.hpp"
#include "storage/engine.hpp"
#include "util/json_record.hpp"

namespace orvane::mcp::market {

namespace {

// Shared by the two OAuth branches of the config_auth item. The checklist goes by auth_type alone
// and looks at no authorization state here.
constexpr std::string_view kOAuthDeclared = "配置来源声明使用 OAuth；启用时会复验本机授权状态。";

// Counts the draft's required inputs that the stored row does not yet cover; optional inputs are
// ignored. Without a row nothing is covered, so a draft with three required inputs gives 3. Both
// the checklist and the stored-launch test use this count, so they agree on what is missing.
std::size_t missing_input_count(const McpMarketPlugin& plugin, const std::optional<PersistedMcpConfig>& stored,
                                const McpPluginConfigDraft& draft) {
  // Pairs of input key and environment variable. The row files credential references under the
  // variable, so a secret input is matched on the first half and looked up by the second.
  const auto pairs = secret_env_vars_for(plugin);
  auto satisfied = [&](const McpPluginRequiredInput& input) {
    if (!stored) return false;
    // The key being present is enough: an empty or null value still counts as filled in.
    if (!input.secret) return stored->non_secret_inputs.is_object() && stored->non_secret_inputs.contains(input.key);
    if (imported_secret_is_configured(*stored, input.key)) return true;
    return std::ranges::any_of(pairs, [&](const SecretEnvPair& p) {
      return p.first == input.key && stored->env_credential_refs.contains(p.second);
    });
  };
  return std::ranges::count_if(draft.required_inputs,
                               [&](const McpPluginRequiredInput& input) { return input.required && !satisfied(input); });
}

// What the readiness and the test start from: the plugin, and the runtime
// (a failed preparation is no runtime).
struct Subject {
  // Empty when the runtime could not be prepared; the command lookups accept that.
  std::optional<McpNodeRuntime> node;
  McpMarketPlugin plugin;
};

runtime::Task<Text<Subject>> subject_of(runtime::Runtime& rt, const platform::Shell& shell,
                                        storage::StorageEngine* storage, std::string plugin_id) {
  auto preparing = prepare_mcp_node_runtime(rt, shell);
  auto prepared = co_await std::move(preparing);
  std::optional<McpNodeRuntime> node;
  if (prepared) node = std::move(*prepared);
  // A null pool gives the plain catalog snapshot, so before storage exists a plugin known only
  // from a stored row is not found and the call ends in an error.
  auto finding = find_market_plugin(storage ? &storage->pool() : nullptr, std::move(plugin_id));
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  co_return Subject{std::move(node), std::move(*plugin)};
}

// The first matching step of the connection test decides.
Text<McpConnectionCheckResult> check_connection(const McpMarketPlugin& plugin,
                                                const std::optional<McpNodeRuntime>& node) {
  // Filled by position, so this follows the field order of the struct. tool_count stays empty
  // because nothing is started on this path.
  McpConnectionCheckResult result{plugin.id, "", "", {}, plugin.command_preview, std::nullopt};
  if (!is_installed_status(plugin.status)) {
    result.status = "needs_draft";
    result.message = "请先安装 MCP，再做连接预检。";
  } else if (plugin.transport != "stdio") {
    result.status = "unsupported";
    result.message = "当前版本只支持 stdio MCP 的本机预检。";
  } else if (!plugin.command_preview) {
    result.status = "needs_config";
    result.message = "这个插件还没有可检查的启动命令。";
    result.command_preview.reset();
  } else {
    // Only the program is looked up, not its arguments: a preview of "npx -y some-server" checks
    // "npx".
    auto command = first_command_token(*plugin.command_preview);
    // A preview that is present but holds no word, such as blanks or a bare pair of quotes, is an
    // error and not a status, so the caller pushes no event for it.
    if (!command) return std::unexpected("MCP 插件启动命令无法解析: " + plugin.display_name);
    if (mcp_command_available(*command, node)) {
      result.status = "ready";
      result.message = "本机预检通过。启用前仍需要填写密钥并确认权限。";
    } else {
      result.status = "missing_dependency";
      result.message = "本机缺少启动这个 MCP 插件需要的命令。";
      result.missing_dependencies = {*command};
    }
  }
  return result;
}

// Asks the plain snapshot on purpose: the overlaid list also contains rows unknown to the catalog,
// so every stored server would look listed there. A snapshot that fails to load counts as not
// listed.
bool listed_in_catalog(const std::string& plugin_id) {
  auto snapshot = market_snapshot();
  return snapshot && std::ranges::any_of(*snapshot, [&](const McpMarketPlugin& p) { return p.id == plugin_id; });
}

// A server the catalog does not list, tested on the launch its row stores:
// what is still missing first, then a real start that lists its tools.
runtime::Task<Text<McpConnectionCheckResult>> check_stored_launch(const McpServices& live,
                                                                 const McpMarketPlugin& plugin,
                                                                 const std::optional<McpNodeRuntime>& node,
                                                                 PersistedMcpConfig stored) {
  McpConnectionCheckResult result{plugin.id, "", "", {}, plugin.command_preview, std::nullopt};
  auto resolving = resolved_plugin_config_draft(live.storage.pool(), plugin);
  auto draft = co_await std::move(resolving);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // Checked before any command lookup or start, so a half-filled configuration is reported as such
  // and not as a failed connection.
  if (const auto missing = missing_input_count(plugin, stored, *draft); missing > 0) {
    result.status = "needs_inputs";
    result.message = "启用前还有 " + std::to_string(missing) + " 个必填项需要填写。";
    co_return result;
  }
  // Other transports have no local program to find and go straight to building the server
  // configuration.
  if (stored.transport == "stdio") {
    // The stored command is one program name (it may hold spaces), not a line.
    const auto& command = stored.command;
    if (!command || command->empty()) {
      result.status = "needs_config";
      result.message = "这个插件还没有可检查的启动命令。";
      co_return result;
    }
    if (!mcp_command_available(*command, node)) {
      result.status = "missing_dependency";
      result.message = "本机缺少启动这个 MCP 插件需要的命令。";
      result.missing_dependencies = {*command};
      co_return result;
    }
  }
  // From here on failures become a "connection_failed" result instead of an error, so the user
  // sees the reason as the test's outcome and the event is still pushed.
  auto configuring = build_server_config_from_persisted(live.storage.pool(), live.secrets, stored, node, live.blocking);
  auto server = co_await std::move(configuring);
  if (!server) {
    result.status = "connection_failed";
    result.message = "无法启动这个 MCP：" + server.error();
    co_return result;
  }
  auto probing = live.manager.manager.probe_server(std::move(*server));
  auto tools = co_await std::move(probing);
  if (!tools) {
    result.status = "connection_failed";
    result.message = "连接失败：" + tools.error().display();
    co_return result;
  }
  // Answering is what counts: a server that lists 0 tools is still "ready", with tool_count 0 and
  // not empty.
  result.status = "ready";
  result.tool_count = static_cast<std::uint32_t>(tools->size());
  result.message = "已连接，服务器提供 " + std::to_string(tools->size()) + " 个工具。";
  co_return result;
}

}  // namespace

// Boost.Describe sees only the members named here, so a field added to one of these structs must
// be added to its list too. The macros have to stand in the namespace of the structs, hence
// outside the unnamed one above.
BOOST_DESCRIBE_STRUCT(McpReadinessItem, (), (key, label, status, help))
BOOST_DESCRIBE_STRUCT(McpPluginEnableReadiness, (),
                      (plugin_id, configuration_ready, runtime_enable_available, checklist))
BOOST_DESCRIBE_STRUCT(McpConnectionCheckResult, (),
                      (plugin_id, status, message, missing_dependencies, command_preview, tool_count))

nlohmann::ordered_json to_json(const McpPluginEnableReadiness& readiness) { return util::record_json(readiness); }

// Derives all facts first, then writes the checklist in a fixed order, then the two flags. The
// list has seven items, or six for NotRecorded, which adds no config_auth item. The flags answer
// different questions: an installed stdio plugin whose command is not found, with no auth
// recorded, has configuration_ready false but runtime_enable_available true.
McpPluginEnableReadiness plugin_enable_readiness(const McpMarketPlugin& plugin,
                                                 const std::optional<McpNodeRuntime>& node_runtime,
                                                 const std::optional<PersistedMcpConfig>& stored,
                                                 const McpPluginConfigDraft& draft,
                                                 const RegisteredAuthRequirement& requirement) {
  const bool installed = is_installed_status(plugin.status);
  const bool stdio = plugin.transport == "stdio";
  const bool remote = plugin.transport == "sse" || plugin.transport == "http";
  const bool supported = stdio || remote;
  const bool has_command = draft.command.has_value();
  std::vector<std::string> missing_commands;
  // Holds one command at most. It also stays empty when there is no command at all, so local_ok
  // alone does not prove a launchable plugin; has_command has to be tested beside it.
  if (stdio && has_command && !resolve_mcp_command(*draft.command, node_runtime)) missing_commands.push_back(*draft.command);
  const bool local_ok = missing_commands.empty();
  const std::size_t missing_inputs = missing_input_count(plugin, stored, draft);
  const bool oauth = plugin.auth_type == "oauth";
  const bool declared = requirement.has_verifiable_items;

  bool auth_ok = true;
  bool start_allowed = true;
  // auth_ok feeds configuration_ready, start_allowed feeds runtime_enable_available. Unknown
  // blocks both, since no conclusion about authentication can be drawn.
  switch (requirement.kind) {
    case RegisteredAuthKind::NotRecorded:
    case RegisteredAuthKind::NotRequired:
      break;
    case RegisteredAuthKind::Unknown:
      auth_ok = start_allowed = false;
      break;
    // Something checkable, OAuth or declared items, is enough to allow a start; auth_ok also wants
    // every required input. With declared items and 2 inputs missing, start_allowed is true and
    // auth_ok false.
    case RegisteredAuthKind::Required:
      auth_ok = missing_inputs == 0 && (oauth || declared);
      start_allowed = oauth || declared;
      break;
  }

  McpPluginEnableReadiness out;
  out.plugin_id = plugin.id;
  auto& list = out.checklist;
  auto add = [&](std::string key, std::string label, std::string status, std::string help) {
    list.push_back({std::move(key), std::move(label), std::move(status), std::move(help)});
  };
  add("draft", "安装 MCP", installed ? "done" : "needs_action",
      installed ? "MCP 已安装，可以继续补配置。" : "先安装 MCP，Orvane 才会允许后续配置和预检。");
  add("transport", "连接方式", supported ? "done" : "blocked",
      supported ? "当前版本可连接 stdio、Streamable HTTP 和 SSE MCP。" : "这种 MCP 连接方式当前还不能真实连接。");
  // Remote is tested first because such plugins need no command, whatever the draft holds.
  if (remote) add("command", "启动命令", "done", "远程 MCP 不需要本机启动命令。");
  else if (has_command) add("command", "启动命令", "done", "配置预览里已有启动命令。");
  else add("command", "启动命令", "needs_action", "这个插件还缺少可执行的启动命令。");
  if (remote) {
    add("local_dependency", "本机依赖", "done", "远程 MCP 不需要检查本机命令。");
  } else if (local_ok) {
    add("local_dependency", "本机依赖", "done", "启动命令入口在本机可找到。");
  } else {
    std::string joined;
    for (const auto& c : missing_commands) joined += (joined.empty() ? "" : ", ") + c;
    add("local_dependency", "本机依赖", "needs_action", "本机缺少命令：" + joined + "。");
  }
  if (missing_inputs > 0)
    add("required_inputs", "必填配置", "needs_action",
        "启用前还有 " + std::to_string(missing_inputs) + " 个必填项需要用户填写。");
  else
    add("required_inputs", "必填配置", "done", "没有额外必填项。");

  if (requirement.kind == RegisteredAuthKind::Unknown) {
    add("config_auth", "认证确认", "blocked",
        "配置来源未提供可信的认证结论；为避免未经授权启动，必须重新导入并确认认证要求。");
  } else if (requirement.kind == RegisteredAuthKind::NotRequired) {
    add("config_auth", "认证确认", "done", "可信配置来源已明确声明此 MCP 无需认证。");
  } else if (requirement.kind == RegisteredAuthKind::Required) {
    // The order matters: missing declared inputs win over the "done" texts, and the OAuth text
    // wins over the one about the secret store. The item reads "done" exactly when auth_ok is
    // true, so keep these branches in step with the switch above.
    if (declared && missing_inputs > 0) add("config_auth", "认证确认", "needs_action", "请先补齐配置来源声明的认证配置。");
    else if (declared && oauth) add("config_auth", "认证确认", "done", std::string(kOAuthDeclared));
    else if (declared) add("config_auth", "认证确认", "done", "配置来源声明的认证配置已保存到本机密钥存储。");
    else if (oauth && missing_inputs == 0) add("config_auth", "认证确认", "done", std::string(kOAuthDeclared));
    else
      add("config_auth", "认证确认", "needs_action", "配置来源声明需要认证，但未提供可验证的配置项；请重新导入配置。");
  }

  // A command alone does not make an unsupported transport startable.
  const bool startable = remote || (stdio && has_command);
  // The authentication block is reported ahead of the transport one when both apply.
  if (!start_allowed)
    add("runtime_enable", "真实启用", "blocked", "认证要求尚未得到可信确认，当前禁止启动 MCP。");
  else if (startable)
    add("runtime_enable", "真实启用", "done", "当前版本可保存配置并连接 MCP，需要确认的工具调用仍会请求人工确认。");
  else
    add("runtime_enable", "真实启用", "blocked", "这种连接方式当前还不能真实启用。");

  out.configuration_ready = installed && supported && (remote || has_command) && missing_inputs == 0 &&
                            (remote || local_ok) && auth_ok;
  // Leaves out installation, missing inputs and the local command; those count only towards
  // configuration_ready.
  out.runtime_enable_available = start_allowed && startable;
  return out;
}

nlohmann::ordered_json to_json(const McpConnectionCheckResult& result) { return util::record_json(result); }

// Splitting comes before unquoting, and double quotes go before single ones: "'node'" becomes
// node, while '"node"' keeps its double quotes.
std::optional<std::string> first_command_token(std::string_view preview) {
  auto words = auth::split_white_space(preview);
  if (words.empty()) return std::nullopt;
  std::string_view w = words.front();
  while (!w.empty() && w.front() == '"') w.remove_prefix(1);
  while (!w.empty() && w.back() == '"') w.remove_suffix(1);
  while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
  while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
  // A word made only of quotes is treated like an empty preview.
  if (w.empty()) return std::nullopt;
  return std::string(w);
}

// Any status but "ready" is logged as "warn", including those that merely ask the user for input.
void push_connection_event(const McpConnectionCheckResult& result) {
  push_market_event("preflight", result.plugin_id, result.status == "ready" ? "ok" : "warn", result.message);
}

runtime::Task<Text<McpPluginEnableReadiness>> mcp_plugin_get_enable_readiness_impl(runtime::Runtime& rt,
                                                                                   const platform::Shell& shell,
                                                                                   storage::StorageEngine* storage,
                                                                                   std::string plugin_id) {
  // The id is passed as a copy because the storage lookups below need it again.
  auto reading = subject_of(rt, shell, storage, plugin_id);
  auto subject = co_await std::move(reading);
  if (!subject) co_return std::unexpected(std::move(subject.error()));
  const auto& node = subject->node;
  const auto& plugin = subject->plugin;
  std::optional<PersistedMcpConfig> stored;
  // Without storage this catalog draft stands, no row is stored and the requirement keeps its
  // defaults, so each required input counts as missing. With storage, all three are replaced.
  McpPluginConfigDraft draft = plugin_config_draft(plugin);
  RegisteredAuthRequirement requirement;
  if (storage) {
    auto loading = load_persisted_config(storage->pool(), plugin_id);
    auto loaded = co_await std::move(loading);
    // A failed read ends the call, whereas a row that does not exist is a success holding an empty
    // optional and simply leaves `stored` empty.
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
    auto resolving = resolved_plugin_config_draft(storage->pool(), plugin);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    draft = std::move(*resolved);
    auto requiring = registered_auth_requirement(storage->pool(), plugin_id);
    auto required = co_await std::move(requiring);
    if (!required) co_return std::unexpected(std::move(required.error()));
    requirement = *required;
  }
  co_return plugin_enable_readiness(plugin, node, stored, draft, requirement);
}

runtime::Task<Text<McpConnectionCheckResult>> mcp_plugin_test_connection_impl(runtime::Runtime& rt,
                                                                              const platform::Shell& shell,
                                                                              storage::StorageEngine* storage,
                                                                              const McpServices* live,
                                                                              std::string plugin_id) {
  // The storage of the live services takes precedence over the separate pointer, so the plugin and
  // its row come from the same place.
  auto reading = subject_of(rt, shell, live ? &live->storage : storage, plugin_id);
  auto subject = co_await std::move(reading);
  if (!subject) co_return std::unexpected(std::move(subject.error()));
  std::optional<PersistedMcpConfig> stored;
  // A real start needs the live services, an installed status and a server outside the catalog. If
  // one is lacking, or no row is found, `stored` stays empty and the catalog check runs.
  if (live && is_installed_status(subject->plugin.status) && !listed_in_catalog(plugin_id)) {
    auto loading = load_persisted_config(live->storage.pool(), plugin_id);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
  }
  Text<McpConnectionCheckResult> result;
  if (stored) {
    // The callee keeps references to the services, plugin and runtime across its awaits; `subject`
    // lives in this frame until it finishes. The row is moved in and not used here again.
    auto checking = check_stored_launch(*live, subject->plugin, subject->node, std::move(*stored));
    result = co_await std::move(checking);
  } else {
    result = check_connection(subject->plugin, subject->node);
  }
  // Errors return without an event; a "connection_failed" result is a value and does get one.
  if (!result) co_return result;
  push_connection_event(*result);
  co_return result;
}

}  // namespace orvane::mcp::market
