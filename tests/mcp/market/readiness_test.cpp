// The readiness checklist and the local connection test through the
// dispatcher, on catalog plugins and imported rows, with and without the
// managed Node runtime.
#include <gtest/gtest.h>

#include "mcp/market/lifecycle_test_support.hpp"
#include "mcp/market/readiness.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;

// Sends the readiness and connection test commands through the dispatcher and picks single
// checklist entries out of the JSON answers.
class McpReadinessTest : public McpLifecycleTest {
 protected:
  json readiness(const std::string& id) { return ok_json("mcp_plugin_get_enable_readiness", {{"pluginId", id}}); }
  json test_connection(const std::string& id) { return ok_json("mcp_plugin_test_connection", {{"pluginId", id}}); }

  // A missing key gives JSON null; reading a field of that yields null again, so the test fails on
  // its comparison rather than crashing.
  static json item(const json& readiness, const std::string& key) {
    for (const auto& i : readiness["checklist"])
      if (i["key"] == key) return i;
    return nullptr;
  }
  // Keeps the order of the checklist, so comparing the result also fixes the order in which the
  // steps are shown.
  static std::vector<std::string> keys(const json& readiness) {
    std::vector<std::string> out;
    for (const auto& i : readiness["checklist"]) out.push_back(i["key"]);
    return out;
  }
};

TEST_F(McpReadinessTest, AMarketPluginStillNeedsItsDraft) {
  auto r = readiness("context7");
  // A catalogue plugin has six steps; the imported rows further down have a seventh, config_auth.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"draft", "transport", "command", "local_dependency", "required_inputs",
                                               "runtime_enable"}));
  EXPECT_EQ(item(r, "draft")["status"], "needs_action");
  EXPECT_EQ(item(r, "local_dependency")["status"], "done");
  EXPECT_EQ(r["configurationReady"], false);
  // The two flags are independent: enabling is available although the configuration is not ready.
  // Storing a draft row is all it takes to turn the other one true.
  EXPECT_EQ(r["runtimeEnableAvailable"], true);

  stored_row("context7", {{"status", "'draft'"}});
  EXPECT_EQ(readiness("context7")["configurationReady"], true);
}

TEST_F(McpReadinessTest, WithoutTheManagedRuntimeNpxIsMissing) {
  // Held in a local variable because the requests below must run while the override object is
  // alive; an unnamed temporary would be gone at once.
  auto hidden = no_node_runtime();
  auto r = readiness("context7");
  EXPECT_EQ(item(r, "local_dependency")["status"], "needs_action");
  EXPECT_EQ(item(r, "local_dependency")["help"], "本机缺少命令：npx。");
  EXPECT_EQ(r["configurationReady"], false);
  // Both the draft and npx are missing here, and the missing draft is the one reported.
  EXPECT_EQ(test_connection("context7")["status"], "needs_draft");
}

TEST_F(McpReadinessTest, ImportedRowsReportTheirAuthenticationVerdict) {
  // Column values are SQL expressions, so the JSON sits in single quotes inside the raw string.
  // The two names in missing_credentials are the 2 in the help text below.
  imported_node_row("keys", {"server.js"},
                    {{"auth_type", "'api_key'"}, {"non_secret_inputs_json", R"('{"missing_credentials":["A","B"]}')"}});
  auto keyed = readiness("keys");
  EXPECT_EQ(keys(keyed).size(), 7u);
  EXPECT_EQ(item(keyed, "required_inputs")["help"], "启用前还有 2 个必填项需要用户填写。");
  EXPECT_EQ(item(keyed, "config_auth")["status"], "needs_action");
  EXPECT_EQ(keyed["configurationReady"], false);
  // Missing keys hold back readiness but not the enable step, in contrast to the unknown
  // authentication in the next row.
  EXPECT_EQ(keyed["runtimeEnableAvailable"], true);

  // The helper's auth_type of none still applies, yet the auth_unknown flag outweighs it and
  // blocks the start. The row called open differs only in lacking that flag.
  imported_node_row("unsure", {"server.js"}, {{"non_secret_inputs_json", R"('{"auth_unknown":true}')"}});
  auto unsure = readiness("unsure");
  EXPECT_EQ(keys(unsure).size(), 7u);
  EXPECT_EQ(item(unsure, "config_auth")["status"], "blocked");
  EXPECT_EQ(item(unsure, "runtime_enable")["status"], "blocked");
  EXPECT_EQ(item(unsure, "runtime_enable")["help"], "认证要求尚未得到可信确认，当前禁止启动 MCP。");
  EXPECT_EQ(unsure["configurationReady"], false);
  EXPECT_EQ(unsure["runtimeEnableAvailable"], false);

  imported_node_row("open", {"server.js"});
  auto open = readiness("open");
  EXPECT_EQ(item(open, "config_auth")["help"], "可信配置来源已明确声明此 MCP 无需认证。");
  // The helper stores the status needs_config, so readiness here follows from the checks and not
  // from the stored status.
  EXPECT_EQ(open["configurationReady"], true);
}

TEST_F(McpReadinessTest, ConnectionTestChecksTheCatalogLaunchCommand) {
  auto market_plugin = test_connection("context7");
  EXPECT_EQ(market_plugin["status"], "needs_draft");
  EXPECT_EQ(market_plugin["message"], "请先安装 MCP，再做连接预检。");
  // The event ring is shared by the whole process, so the newest event has to be read right after
  // the call that produced it.
  auto events = market::market_events().recent(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().action, "preflight");
  EXPECT_EQ(events.front().status, "warn");

  // uv is not installed on this machine.
  stored_row("fetch", {{"status", "'draft'"}});
  auto fetch = test_connection("fetch");
  EXPECT_EQ(fetch["status"], "missing_dependency");
  EXPECT_EQ(fetch["missingDependencies"], json::array({"uvx"}));
  EXPECT_EQ(fetch["message"], "本机缺少启动这个 MCP 插件需要的命令。");

  stored_row("context7", {{"status", "'draft'"}});
  auto ready = test_connection("context7");
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(market::market_events().recent(1).front().status, "ok");

  stored_row("microsoft-learn", {{"status", "'draft'"}, {"transport", "'http'"}});
  EXPECT_EQ(test_connection("microsoft-learn")["status"], "unsupported");
  // Uses call because ok_json expects success; for a failed command the answer's value is the
  // error text itself.
  EXPECT_EQ(call("mcp_plugin_test_connection", {{"pluginId", "nope"}}).value, "MCP 插件不存在: nope");
}

TEST_F(McpReadinessTest, FirstCommandToken) {
  EXPECT_EQ(market::first_command_token("  \"npx\" -y pkg"), "npx");
  EXPECT_EQ(market::first_command_token("'uvx' x"), "uvx");
  EXPECT_EQ(market::first_command_token("   "), std::nullopt);
  // The first word consists of quote characters only. Stripping both kinds leaves nothing, which
  // counts as no command, just like blank input.
  EXPECT_EQ(market::first_command_token("\"'\" x"), std::nullopt);
}

}  // namespace
}  // namespace orvane::testing
