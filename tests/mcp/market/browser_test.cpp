// The managed browser connector through the dispatcher: the status rule on
// stored rows, a real connect of @playwright/mcp@0.0.75 (npx on the managed
// Node from npm's cache with the registry out of reach, Debian's Chromium on
// the test session's virtual display), connects that fail with no browser
// installed and with a browser that cannot start, each step reported to the
// page, then disconnect and forget.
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
  // A home whose npm settings send every registry request to a closed port,
  // with the cache that set-up filled: what a machine without a reachable
  // registry gives npx, which must then run the cached package at once.
  orvane::testing::ScopedEnv unreachable_registry() {
    const char* home = std::getenv("HOME");
    EXPECT_TRUE(home != nullptr) << "npm's cache is found from HOME";
    const fs::path offline_home = dir.path() / "home";
    fs::create_directories(offline_home);
    std::ofstream(offline_home / ".npmrc") << "proxy=http://127.0.0.1:9/\nhttps-proxy=http://127.0.0.1:9/\ncache="
                                           << (fs::path(home ? home : "") / ".npm").string() << "\n";
    return {"HOME", offline_home.string()};
  }
  // The connect command's answer, and the steps it reported ("step:status").
  std::pair<ipc::Answer, std::vector<std::string>> connect() {
    harness.shell.events.clear();
    auto answer = call("browser_chrome_connect");
    std::vector<std::string> steps;
    for (const auto& [name, payload] : harness.shell.events) {
      if (name != market::kBrowserConnectProgressEvent) continue;
      EXPECT_EQ(payload["pluginId"], "playwright");
      steps.push_back(payload["step"].get<std::string>() + ":" + payload["status"].get<std::string>());
    }
    return {std::move(answer), std::move(steps)};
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
  auto home = unreachable_registry();
  auto [connected, steps] = connect();
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  EXPECT_EQ(json::parse(connected.value.dump()),
            (json{{"pluginId", "playwright"}, {"state", "connected"}, {"enabled", true}, {"profileReady", true}}));
  EXPECT_EQ(steps, (std::vector<std::string>{"find_browser:running", "prepare_runtime:running", "start_server:running",
                                             "open_browser:running"}));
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

// Both end with the fault, the connector stopped and the current launch
// stored as needing configuration with the reason; nothing else is stored.
TEST_F(McpBrowserTest, AConnectThatCannotOpenABrowserFailsAtTheStepItReached) {
  auto shown = display();
  auto home = unreachable_registry();
  const fs::path failing_browser = dir.path() / "failing-browser";
  std::ofstream(failing_browser) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing_browser, fs::perms::owner_all);
  struct Case {
    std::string name;
    fs::path browser;
    std::vector<std::string> steps;
    std::string reason;  // the start of the stored last_error
  };
  const std::vector<Case> cases = {
      // Known before anything starts: no npx, no Node runtime, no profile.
      {"no browser installed", dir.path() / "no-browser", {"find_browser:running", "find_browser:failed"},
       "PLAYWRIGHT_MCP_EXECUTABLE_PATH 指向的浏览器不存在或不可执行: " + (dir.path() / "no-browser").string()},
      {"a browser that exits at once", failing_browser,
       {"find_browser:running", "prepare_runtime:running", "start_server:running", "open_browser:running",
        "open_browser:failed"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM mcp_plugin_configs");
    sql("DELETE FROM mcp_plugin_events");
    std::error_code ec;
    fs::remove_all(profile(), ec);
    orvane::testing::ScopedEnv browser("PLAYWRIGHT_MCP_EXECUTABLE_PATH", c.browser.string());
    auto [answer, steps] = connect();
    ASSERT_FALSE(answer.ok);
    auto fault = json::parse(answer.value.dump());
    EXPECT_EQ(fault["schemaVersion"], 1) << fault.dump();
    EXPECT_EQ(fault["code"], "OVX-CORE-9001") << fault.dump();
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(column("status"), "needs_config");
    EXPECT_EQ(column("command"), "npx");
    EXPECT_EQ(json::parse(column("args_json")), json(market::playwright_persistent_args(profile())));
    EXPECT_NE(column("last_error"), "");
    EXPECT_TRUE(column("last_error").starts_with(c.reason)) << column("last_error");
    EXPECT_EQ(status()["state"], "connection_failed");
    EXPECT_EQ(status()["enabled"], false);
    EXPECT_TRUE(run(manager->manager.list_connected()).empty());
    EXPECT_TRUE(tools("mcp__playwright__").empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials"), "0");
    if (c.steps.size() == 2) {
      EXPECT_EQ(scalar("SELECT group_concat(action || ':' || status) FROM mcp_plugin_events"), "enable:warn");
      EXPECT_FALSE(fs::exists(profile()));
    }
  }
}

}  // namespace
}  // namespace orvane::testing
