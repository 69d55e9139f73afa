// The managed browser connector through the dispatcher: the status rule on
// stored rows, a real connect of @playwright/mcp@0.0.75 (npx on the managed
// Node, offline from npm's cache, Debian's Chromium on the test session's
// virtual display), a connect without a browser, disconnect and forget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "commands/mcp_market.hpp"
#include "mcp/market/browser.hpp"
#include "mcp/market/lifecycle_test_support.hpp"
#include "runtime/child_process.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;

class McpBrowserTest : public McpLifecycleTest {
 protected:
  fs::path profile() const { return data_dir_ / "browser-profiles" / "playwright-chrome"; }
  json status() { return ok_json("browser_chrome_status"); }
  void browser_row(const std::string& status, const std::vector<std::string>& args, const std::string& command = "npx") {
    sql("DELETE FROM mcp_plugin_configs WHERE plugin_id = 'playwright'");
    stored_row("playwright",
               {{"status", "'" + status + "'"}, {"command", "'" + command + "'"}, {"args_json", "'" + json(args).dump() + "'"}});
  }
  std::string column(const std::string& name) {
    return scalar("SELECT " + name + " FROM mcp_plugin_configs WHERE plugin_id = 'playwright'");
  }
  // The heart of the connect command, called without the dispatcher's 20 s
  // answer limit: npx and the browser start slowly on a loaded machine.
  market::Text<market::BrowserChromeStatus> connect() {
    auto home = offline_npm();
    auto s = services();
    return run(market::browser_chrome_connect_impl(s, harness.runtime(), harness.shell));
  }
  // A home whose npm settings keep npx to the cache that set-up filled: npx
  // otherwise asks the registry about the package first, and where that
  // cannot be reached it waits out npm's retries (70 s) before it falls back.
  orvane::testing::ScopedEnv offline_npm() {
    const char* home = std::getenv("HOME");
    EXPECT_TRUE(home != nullptr) << "npm's cache is found from HOME";
    const fs::path offline_home = dir.path() / "home";
    fs::create_directories(offline_home);
    std::ofstream(offline_home / ".npmrc") << "offline=true\ncache=" << (fs::path(home ? home : "") / ".npm").string()
                                           << "\n";
    return {"HOME", offline_home.string()};
  }
  // The test session's virtual display for the visible browser window.
  orvane::testing::ScopedEnv display() {
    const char* test_display = std::getenv("ORVANE_TEST_DISPLAY");
    EXPECT_TRUE(test_display != nullptr) << "needs the test session's virtual display";
    return {"DISPLAY", test_display ? std::optional<std::string>(test_display) : std::nullopt};
  }
};

TEST_F(McpBrowserTest, StatusFollowsTheStoredRowAndTheLiveServers) {
  EXPECT_EQ(status(), (json{{"pluginId", "playwright"}, {"state", "not_installed"}, {"enabled", false},
                            {"profileReady", false}}));
  fs::create_directories(profile());
  EXPECT_EQ(status()["profileReady"], true);

  const auto current = market::playwright_persistent_args(profile());
  auto older = current;
  older[1] = "@playwright/mcp@0.0.40";
  struct Case {
    std::string status;
    std::vector<std::string> args;
    std::string command;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"enabled", current, "npx", "starting"},
      {"needs_config", current, "npx", "connection_failed"},
      {"draft", current, "npx", "disabled"},
      {"failed", current, "npx", "disabled"},
      {"enabled", market::playwright_persistent_args(data_dir_ / "other"), "npx", "needs_reconnect"},
      {"enabled", older, "npx", "needs_reconnect"},
      {"enabled", {current.begin(), current.begin() + 9}, "npx", "needs_reconnect"},
      {"enabled", current, "/usr/bin/npx", "needs_reconnect"},
      {"enabled", current, "NPX", "needs_reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.command + " " + std::to_string(c.args.size()));
    browser_row(c.status, c.args, c.command);
    EXPECT_EQ(status()["state"], c.state);
  }
  sql("UPDATE mcp_plugin_configs SET args_json = '{\"not\":\"a list\"}' WHERE plugin_id = 'playwright'");
  EXPECT_EQ(status()["state"], "needs_reconnect");
  EXPECT_TRUE(market::is_current_browser_command("npx.cmd", current, std::nullopt));
  EXPECT_FALSE(market::is_current_browser_command(std::nullopt, current, std::nullopt));
}

TEST_F(McpBrowserTest, ConnectsChromiumDisconnectsAndForgets) {
  auto shown = display();
  // The test machine runs as root, where Chromium cannot sandbox itself.
  orvane::testing::ScopedEnv sandbox(
      "PLAYWRIGHT_MCP_SANDBOX", ::geteuid() == 0 ? std::optional<std::string>("false") : std::nullopt);
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(json::parse(market::to_json(*connected).dump()),
            (json{{"pluginId", "playwright"}, {"state", "connected"}, {"enabled", true}, {"profileReady", true}}));
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_EQ(json::parse(column("args_json")), json(market::playwright_persistent_args(profile())));
  EXPECT_EQ(column("command"), "npx");
  EXPECT_EQ(column("status"), "enabled");
  EXPECT_FALSE(tools("mcp__playwright__").empty());

  auto disconnected = ok_json("browser_chrome_disconnect");
  EXPECT_EQ(disconnected["state"], "disabled");
  EXPECT_EQ(disconnected["enabled"], false);
  EXPECT_EQ(disconnected["profileReady"], true);
  EXPECT_TRUE(tools("mcp__playwright__").empty());

  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('mcp:playwright:x', 'mcp:playwright', "
      "'ref')");
  ASSERT_TRUE(secrets->set_secret(account("mcp:playwright:x"), "v"));
  auto forgotten = ok_json("browser_chrome_forget");
  EXPECT_EQ(forgotten, (json{{"pluginId", "playwright"}, {"state", "not_installed"}, {"enabled", false},
                             {"profileReady", false}}));
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials"), "0");
  EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret("mcp:playwright:x").error()));
  // Forgetting again finds nothing to delete.
  EXPECT_EQ(ok_json("browser_chrome_forget")["state"], "not_installed");
}

TEST_F(McpBrowserTest, WithoutABrowserConnectFailsAndLeavesTheRowNeedingConfig) {
  auto shown = display();
  orvane::testing::ScopedEnv no_browser("PLAYWRIGHT_MCP_EXECUTABLE_PATH",
                                                       (dir.path() / "no-browser").string());
  auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "未能启动 Orvane 专属 Chrome，请确认本机已安装 Google Chrome。");
  auto fault = json::parse(
      commands::mcp_market::browser_chrome_fault(connected.error(), "browser.chrome.connect").serialize());
  EXPECT_EQ(fault["schemaVersion"], 1) << fault.dump();
  EXPECT_TRUE(fault.contains("incidentId"));
  EXPECT_EQ(column("status"), "needs_config");
  EXPECT_NE(column("last_error"), "");
  auto after = status();
  EXPECT_EQ(after["state"], "connection_failed");
  EXPECT_EQ(after["enabled"], false);
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
}

}  // namespace
}  // namespace orvane::testing
