/*
 * Runs a Playwright MCP server as a managed browser plugin with its own profile directory: it
 * builds and recognises the launch command, finds a browser, and offers status, connect,
 * disconnect and forget. Connecting passes through finding a browser, preparing the runtime,
 * enabling the plugin and asking for a first tab list, with progress events sent to the shell.
 * Status is worked out anew from the stored row, the live connections and the profile directory.
 * Paths that change the server here take the lifecycle lock first and the manager's mutex second,
 * releasing the mutex before they write to storage.
 */
#include "mcp/market/browser.hpp"

#include <cstdlib>
#include <system_error>

#include "auth/unicode_text.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/command_resolution.hpp"
#include "mcp/market/enable.hpp"
#include "mcp/market/events.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/server_config.hpp"
#include "mcp/secret_store.hpp"
#include "platform/shell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/json_reader.hpp"

namespace orvane::mcp::market {

namespace {

namespace fs = std::filesystem;

// The version is part of the stored arguments, so changing it makes existing rows count as
// outdated: status reports "needs_reconnect" and start-up does not launch them.
constexpr std::string_view kPackage = "@playwright/mcp@0.0.75";
constexpr std::string_view kStatusSql =
    "SELECT status, command, args_json FROM mcp_plugin_configs WHERE plugin_id = 'playwright'";
constexpr std::string_view kPlaywrightCredentialIdsSql = "SELECT id FROM connector_credentials WHERE connector = 'mcp:playwright'";
constexpr std::string_view kDeletePlaywrightCredentialsSql = "DELETE FROM connector_credentials WHERE connector = 'mcp:playwright'";
constexpr std::string_view kDeletePlaywrightRowSql = "DELETE FROM mcp_plugin_configs WHERE plugin_id = 'playwright'";
constexpr std::string_view kExecutableVariable = "PLAYWRIGHT_MCP_EXECUTABLE_PATH";
// Where Playwright looks for Chrome on Linux, and Debian's Chromium.
constexpr std::string_view kChromePath = "/opt/google/chrome/chrome";
constexpr std::string_view kChromiumPath = "/usr/bin/chromium";
// The pinned package never changes, so a cached copy is used without asking
// the registry first (unreachable, npm spends over a minute on retries), and
// where it must be fetched a dead network fails in seconds, not minutes.
constexpr std::pair<std::string_view, std::string_view> kNpmSettings[] = {
    {"npm_config_prefer_offline", "true"},
    {"npm_config_fetch_retry_mintimeout", "1000"},
    {"npm_config_fetch_retry_maxtimeout", "5000"},
    {"npm_config_fetch_timeout", "30000"},
};
// Opening the browser for the first tab list; Playwright's own limit is minutes.
constexpr auto kOpenBrowserDeadline = std::chrono::seconds(30);

struct StoredLaunch {
  std::string status;
  std::optional<std::string> command;
  std::string args_json;
};

// Text that is not a JSON array of strings gives an empty list. The command check then rejects it
// for its length, so a damaged row shows as "needs_reconnect" instead of failing the status call.
std::vector<std::string> stored_args(const std::string& text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return {};
  auto args = util::read_as<std::vector<std::string>>(*parsed);
  return args ? std::move(*args) : std::vector<std::string>{};
}

runtime::Task<std::vector<std::string>> connected_servers(mcp::SharedMcpManager& shared) {
  auto guard = co_await shared.mutex.lock();
  co_return co_await shared.manager.list_connected();
}

std::string call_failure_text(const mcp::McpToolResult& result) {
  for (const auto& content : result.content)
    if (const auto* text = std::get_if<mcp::TextContent>(&content)) return text->text;
  return "browser_tabs 调用失败";
}

std::optional<fs::path> executable(const std::string& path) { return resolve_mcp_command(path, std::nullopt); }

std::string missing_browser_reason() {
  // The temporary string supplies the terminating null that getenv needs and a string_view does
  // not promise. An empty variable counts as unset.
  const char* chosen = std::getenv(std::string(kExecutableVariable).c_str());
  if (chosen && *chosen) return std::string(kExecutableVariable) + " 指向的浏览器不存在或不可执行: " + chosen;
  return "本机未安装 Google Chrome（" + std::string(kChromePath) + "）或 Chromium（" + std::string(kChromiumPath) + "）";
}

// One step of a connect, told to the page.
class ConnectProgress {
 public:
  explicit ConnectProgress(platform::Shell& shell) : shell_(shell) {}
  // The step is remembered so that failed() can name the one last begun. Only a view is stored, so
  // the text passed in must outlive this object; the callers use literals.
  void begin(std::string_view step) { send(step_ = step, "running"); }
  void failed() { send(step_, "failed"); }

 private:
  void send(std::string_view step, std::string_view status) {
    shell_.emit(kBrowserConnectProgressEvent,
                nlohmann::ordered_json{{"pluginId", kBrowserPluginId}, {"step", step}, {"status", status}});
  }
  platform::Shell& shell_;
  std::string_view step_;
};

// The browser's first tab list, which launches it; the failure text, empty
// when the browser answered.
runtime::Task<std::string> open_browser(mcp::SharedMcpManager& shared) {
  // The mutex is held for the whole call, so other users of the manager may wait up to the
  // 30-second deadline.
  auto guard = co_await shared.mutex.lock();
  nlohmann::json list_tabs = {{"action", "list"}};
  auto calling = shared.manager.call_tool(std::string(kBrowserPluginId), "browser_tabs", std::move(list_tabs));
  auto called = co_await runtime::with_timeout(std::move(calling), kOpenBrowserDeadline);
  // The result has three layers, tested from the outside in: the deadline passed, the call itself
  // failed, or the tool answered but flagged an error. Only when none of these applies is the
  // empty text returned that means success.
  if (!called) co_return "浏览器未在 " + std::to_string(kOpenBrowserDeadline.count()) + " 秒内打开";
  if (!*called) co_return called->error().display();
  if ((*called)->is_error) co_return call_failure_text(**called);
  co_return std::string();
}

// What a failed connect leaves, however far it got: no browser server
// running, and the current launch stored as needing configuration with the
// reason (the credentials and inputs of an earlier row kept).
runtime::Task<Text<void>> keep_connect_failure(const McpServices& services, const fs::path& profile_dir,
                                               std::string reason) {
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  const std::string id(kBrowserPluginId);
  auto finding = find_market_plugin(&services.storage.pool(), id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  {
    auto guard = co_await services.manager.mutex.lock();
    // Succeeds when no server is connected, so this also works for a connect that stopped before
    // the server was started.
    if (auto gone = co_await services.manager.manager.disconnect_server(id); !gone)
      co_return std::unexpected(gone.error().display());
  }
  auto loading = load_persisted_config(services.storage.pool(), id);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  PersistedMcpConfig row;
  row.plugin_id = row.server_name = id;
  row.command = "npx";
  row.args = playwright_persistent_args(profile_dir);
  if (*stored) {
    row.env_credential_refs = (*stored)->env_credential_refs;
    row.non_secret_inputs = (*stored)->non_secret_inputs;
  }
  row.status = "needs_config";
  // Automatic connection stays on, but the start-up query also asks for status "enabled", so this
  // row is not launched until a later enable succeeds.
  row.auto_connect = true;
  auto saving = save_persisted_config(services.storage.writer(), *plugin, row);
  if (auto saved = co_await std::move(saving); !saved) co_return saved;
  // The row is saved first so that there is one to mark, even when no earlier row existed. The
  // reason is written by this second step.
  auto marking = mark_plugin_status(services.storage.writer(), id, "needs_config", std::move(reason), 0);
  if (auto marked = co_await std::move(marking); !marked) co_return marked;
  auto recording = record_enable_failure_event(services.storage.writer(), *plugin);
  co_return co_await std::move(recording);
}

}  // namespace

Text<fs::path> managed_browser_profile_dir(const platform::Shell& shell) {
  auto data = shell.app_data_dir();
  if (!data) return std::unexpected("Orvane 浏览器数据目录不可用: " + data.error());
  return *data / "browser-profiles" / "playwright-chrome";
}

// The order is relied on elsewhere: is_current_browser_command expects exactly ten arguments with
// the profile directory at index 5.
std::vector<std::string> playwright_persistent_args(const fs::path& profile_dir) {
  return {"-y",     std::string(kPackage), "--browser", "chrome", "--user-data-dir", profile_dir.string(),
          "--codegen", "none",           "--image-responses", "omit"};
}

bool is_current_browser_command(const std::optional<std::string>& command, const std::vector<std::string>& args,
                                const std::optional<fs::path>& profile_dir) {
  // The length is tested first because index 5 is read right after it. A blank profile directory
  // is rejected as well.
  if (args.size() != 10 || auth::is_blank(args[5])) return false;
  auto expected = playwright_persistent_args(args[5]);
  // The expected list was built from the stored directory, so the other nine arguments are
  // compared here. Index 5 is left to the final line, which accepts a different directory only
  // when the caller gave none to compare.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i != 5 && args[i] != expected[i]) return false;
  if (!command || (*command != "npx" && *command != "npx.cmd")) return false;
  return !profile_dir || fs::path(args[5]) == *profile_dir;
}

std::optional<ConnectorBrowser> connector_browser() {
  // A browser chosen through the variable is final: if it cannot be run, the result is empty and
  // the usual places are not tried.
  if (const char* chosen = std::getenv(std::string(kExecutableVariable).c_str()); chosen && *chosen) {
    auto found = executable(chosen);
    return found ? std::optional(ConnectorBrowser{*found, true}) : std::nullopt;
  }
  // The second field tells whether the path must be handed to Playwright. Chrome needs no path,
  // since the launch arguments already ask for "chrome"; Chromium and a browser chosen by the user
  // do.
  if (executable(std::string(kChromePath))) return ConnectorBrowser{kChromePath, false};
  if (executable(std::string(kChromiumPath))) return ConnectorBrowser{kChromiumPath, true};
  return std::nullopt;
}

void add_browser_environment(std::map<std::string, std::string>& env) {
  // A visible window on Linux needs the session's display, which the stdio
  // allow-list does not pass on.
  // Also a sandbox setting the user made for Playwright (Chromium cannot
  // sandbox itself when run as root); left unset, the sandbox stays on.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PLAYWRIGHT_MCP_SANDBOX"})
    if (const char* value = std::getenv(name); value && *value && !env.contains(name)) env[name] = value;
  for (const auto& [name, value] : kNpmSettings) env.try_emplace(std::string(name), value);
  const std::string variable(kExecutableVariable);
  if (env.contains(variable)) return;
  // A browser the user chose for Playwright stays the choice, found or not.
  if (const char* chosen = std::getenv(variable.c_str()); chosen && *chosen) {
    env[variable] = chosen;
    return;
  }
  // Reached only when neither the map nor the process environment names a browser. With Chrome
  // installed nothing is added; with only Chromium the variable becomes /usr/bin/chromium.
  if (auto browser = connector_browser(); browser && browser->named) env[variable] = browser->path.string();
}

nlohmann::ordered_json to_json(const BrowserChromeStatus& status) {
  return {{"pluginId", kBrowserPluginId},
          {"state", status.state},
          {"enabled", status.enabled},
          {"profileReady", status.profile_ready}};
}

runtime::Task<Text<BrowserChromeStatus>> browser_chrome_status_impl(const McpServices& services,
                                                                     const fs::path& profile_dir) {
  auto reading = storage::query_rows(services.storage.pool(), kStatusSql, {}, [](storage::sqlite::Statement& s) {
    return StoredLaunch{s.column_text(0), s.column_optional_text(1), s.column_text(2)};
  });
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(map_err(rows.error()));
  auto listing = connected_servers(services.manager);
  auto names = co_await std::move(listing);
  BrowserChromeStatus status;
  // Taken from the live connections, not from the stored status, so the two can differ; that
  // difference is what yields "starting" below.
  status.enabled = std::ranges::find(names, std::string(kBrowserPluginId)) != names.end();
  std::error_code ec;
  // The error code overload does not throw, and a missing directory simply reads as not ready.
  status.profile_ready = fs::is_directory(profile_dir, ec);
  if (rows->empty()) {
    status.state = "not_installed";
  } else if (const auto& row = rows->front();
             !is_current_browser_command(row.command, stored_args(row.args_json), profile_dir)) {
    status.state = "needs_reconnect";
  } else if (row.status == "enabled") {
    status.state = status.enabled ? "connected" : "starting";
  } else {
    status.state = row.status == "needs_config" ? "connection_failed" : "disabled";
  }
  co_return status;
}

runtime::Task<Text<BrowserChromeStatus>> browser_chrome_connect_impl(const McpServices& services,
                                                                      runtime::Runtime& rt, platform::Shell& shell) {
  auto dir = managed_browser_profile_dir(shell);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  ConnectProgress progress(shell);
  std::string reason;
  progress.begin("find_browser");
  if (!connector_browser()) {
    reason = missing_browser_reason();
  } else {
    progress.begin("prepare_runtime");
    auto preparing = prepare_mcp_node_runtime(rt, shell);
    auto prepared = co_await std::move(preparing);
    std::optional<McpNodeRuntime> node;
    // A failed preparation leaves this empty and the enable is still attempted.
    if (prepared) node = std::move(*prepared);
    progress.begin("start_server");
    McpPluginEnableRequest request{std::string(kBrowserPluginId), {}, true};
    auto enabling = mcp_plugin_enable_impl(services, std::move(request), std::move(node), *dir);
    if (auto enabled = co_await std::move(enabling); !enabled) {
      progress.failed();
      co_return std::unexpected(std::move(enabled.error()));
    }
    progress.begin("open_browser");
    auto opening = open_browser(services.manager);
    // An empty reason means that the browser answered. A non-empty one goes on to the shared
    // failure path below, although the server was enabled successfully.
    reason = co_await std::move(opening);
    if (reason.empty()) co_return co_await browser_chrome_status_impl(services, *dir);
  }
  progress.failed();
  // Reached when no browser was found or when it did not open. The detailed reason is stored with
  // the plugin's row, while the caller gets only the fixed failure text.
  auto keeping = keep_connect_failure(services, *dir, std::move(reason));
  if (auto kept = co_await std::move(keeping); !kept) co_return std::unexpected(std::move(kept.error()));
  co_return std::unexpected(std::string(kBrowserChromeFailure));
}

runtime::Task<Text<BrowserChromeStatus>> browser_chrome_disconnect_impl(const McpServices& services,
                                                                         const platform::Shell& shell) {
  auto disabling = mcp_plugin_disable_impl(services, std::string(kBrowserPluginId));
  if (auto disabled = co_await std::move(disabling); !disabled) co_return std::unexpected(std::move(disabled.error()));
  auto dir = managed_browser_profile_dir(shell);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return co_await browser_chrome_status_impl(services, *dir);
}

runtime::Task<Text<BrowserChromeStatus>> browser_chrome_forget_impl(const McpServices& services,
                                                                     runtime::Runtime& rt,
                                                                     const platform::Shell& shell) {
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  {
    auto guard = co_await services.manager.mutex.lock();
    if (auto gone = co_await services.manager.manager.disconnect_server(std::string(kBrowserPluginId)); !gone)
      co_return std::unexpected(gone.error().display());
  }
  auto reading = storage::query_rows(services.storage.pool(), kPlaywrightCredentialIdsSql, {},
                                     [](storage::sqlite::Statement& s) { return s.column_text(0); });
  auto ids = co_await std::move(reading);
  if (!ids) co_return std::unexpected(map_err(ids.error()));
  // Secrets go before the credential rows because those rows hold the ids needed to find them. If
  // a deletion fails, the rows are still there and forgetting can be tried again.
  for (const auto& id : *ids)
    if (auto deleted = services.secrets->delete_secret(id); !deleted) co_return std::unexpected(deleted.error().display());
  auto deleting = exec_with_params(services.storage.writer(), kDeletePlaywrightCredentialsSql, {});
  if (auto done = co_await std::move(deleting); !done) co_return std::unexpected(std::move(done.error()));
  auto removing = exec_with_params(services.storage.writer(), kDeletePlaywrightRowSql, {});
  if (auto done = co_await std::move(removing); !done) co_return std::unexpected(std::move(done.error()));

  auto dir = managed_browser_profile_dir(shell);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Deleting a profile tree can take long, so it runs on the blocking executor. The path is
  // captured by value so that the job does not depend on this coroutine's variables.
  auto clearing = runtime::on_blocking(rt, [path = *dir]() -> std::string {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    fs::remove_all(path, ec);
    return ec ? ec.message() : std::string();
  });
  if (auto cleared = co_await std::move(clearing); !cleared.empty())
    co_return std::unexpected("清除 Orvane 浏览器数据失败: " + cleared);
  // With the row deleted above, the state reported here is "not_installed".
  co_return co_await browser_chrome_status_impl(services, *dir);
}

}  // namespace orvane::mcp::market
