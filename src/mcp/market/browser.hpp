// The managed browser connector: the Playwright MCP server run through npx on
// the managed Node runtime with a Chrome profile of the application's own
// ("browser-profiles/playwright-chrome"). Its fixed launch line, the test
// whether a stored launch is that line, and the connector's state derived
// from the stored row and the live servers. Google Chrome is not in Debian:
// when it is not at its standard place the server is pointed at Chromium.
// A connect says which step it is at by the event "mcp:browser-connect-progress"
// and fails at once when no browser is there to launch.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/market/catalog.hpp"
#include "mcp/market/services.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::market {

inline constexpr std::string_view kBrowserPluginId = "playwright";
inline constexpr std::string_view kBrowserChromeFailure = "未能启动 Orvane 专属 Chrome，请确认本机已安装 Google Chrome。";
// {"pluginId", "step", "status"}: the step ("find_browser", "prepare_runtime",
// "start_server", "open_browser") and "running" when it begins, "failed"
// when the connect ends there.
inline constexpr std::string_view kBrowserConnectProgressEvent = "mcp:browser-connect-progress";

Text<std::filesystem::path> managed_browser_profile_dir(const platform::Shell& shell);
std::vector<std::string> playwright_persistent_args(const std::filesystem::path& profile_dir);
bool is_current_browser_command(const std::optional<std::string>& command, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& profile_dir);
// The browser the server would launch: a PLAYWRIGHT_MCP_EXECUTABLE_PATH of
// our own environment, else Chrome where Playwright looks for it, else
// Debian's Chromium; none when neither is installed.
struct ConnectorBrowser {
  std::filesystem::path path;
  bool named = false;  // Playwright must be told the path
};
std::optional<ConnectorBrowser> connector_browser();
// The variables the browser server needs on this machine: the session's
// display, the browser's path when Playwright would not find it itself, and
// npm kept from asking the registry about the pinned package it has cached.
void add_browser_environment(std::map<std::string, std::string>& env);

struct BrowserChromeStatus {
  std::string state;
  bool enabled = false;
  bool profile_ready = false;
};

nlohmann::ordered_json to_json(const BrowserChromeStatus& status);

runtime::Task<Text<BrowserChromeStatus>> browser_chrome_status_impl(const McpServices& services,
                                                                     const std::filesystem::path& profile_dir);

// Checks that a browser is installed, stores the current launch, enables it
// and lists the browser's tabs, reporting each step to the page; when a step
// fails the connector is stopped and left "needs_config" with the reason.
runtime::Task<Text<BrowserChromeStatus>> browser_chrome_connect_impl(const McpServices& services,
                                                                      runtime::Runtime& rt, platform::Shell& shell);
// Disabled; the row, its credentials and the profile stay for a later connect.
runtime::Task<Text<BrowserChromeStatus>> browser_chrome_disconnect_impl(const McpServices& services,
                                                                         const platform::Shell& shell);
// The server, its credentials, its row and the profile directory removed.
runtime::Task<Text<BrowserChromeStatus>> browser_chrome_forget_impl(const McpServices& services,
                                                                     runtime::Runtime& rt,
                                                                     const platform::Shell& shell);

}  // namespace orvane::mcp::market
