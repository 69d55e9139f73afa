// Draft install and removal, and the OAuth revoke, through the dispatcher:
// what each stores or deletes in the database, the credential store and the
// runtime, and what it refuses.
#include <gtest/gtest.h>

#include "mcp/market/lifecycle_test_support.hpp"
#include "mcp/oauth_store.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;

// The tests send commands through the dispatcher and then look at the places a plugin leaves
// traces: its configuration row, its credential rows, the secret store, the registered tools and
// the list of market events. Most set up that state by hand with SQL, and the revoke test first
// enables a real server so that there is a connection to drop. Refusals are checked by showing
// that the state is still there afterwards.
class McpDraftTest : public McpLifecycleTest {
 protected:
  // Gives an empty string when there are no events, so a comparison fails instead of reading past
  // the end.
  std::string last_market_event() {
    auto events = market::market_events().recent(1);
    return events.empty() ? "" : events.front().action + "/" + events.front().status + "/" + events.front().message;
  }
  // A secret with its reference row, as enable leaves them.
  void credential(const std::string& plugin, const std::string& key, const std::string& value) {
    const std::string id = account("mcp:" + plugin + ":" + key);
    // ASSERT_TRUE returns from this helper only, not from the test that called it, and it requires
    // the helper to return void.
    ASSERT_TRUE(secrets->set_secret(id, value));
    // For example, credential("github", "a", "one") stores the secret mcp:github:a and a row with
    // that id under connector mcp:github.
    sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('" + id + "', 'mcp:" + plugin +
        "', 'ref')");
  }
};

TEST_F(McpDraftTest, InstallStoresAnEmptyDraft) {
  // The row starts with a value in each field the draft has to reset, so the checks below can't
  // pass on column defaults.
  sql("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, risk_level,"
      " env_credential_refs, non_secret_inputs_json, status, auto_connect, tool_count, last_error) VALUES ('wechat-pay',"
      " 'wechat-pay', 'x', 'stdio', 'all_ask', 'high', '{\"A\":\"mcp:wechat-pay:a\"}', '{\"k\":1}', 'failed', 1, 3,"
      " 'boom')");
  auto plugin = ok_json("mcp_plugin_install_draft", {{"pluginId", "wechat-pay"}});
  EXPECT_EQ(plugin["status"], "draft");
  // The name comes from the catalog, not from the 'x' in the old row.
  EXPECT_EQ(plugin["displayName"], "微信支付");
  EXPECT_EQ(column("wechat-pay", "status"), "draft");
  EXPECT_EQ(column("wechat-pay", "env_credential_refs"), "{}");
  EXPECT_EQ(column("wechat-pay", "non_secret_inputs_json"), "{}");
  EXPECT_EQ(column("wechat-pay", "auto_connect"), "0");
  EXPECT_EQ(column("wechat-pay", "tool_count"), "0");
  // column returns the text NULL for an SQL null, so this means no error is stored.
  EXPECT_EQ(column("wechat-pay", "last_error"), "NULL");
  EXPECT_EQ(last_market_event(), "draft/ok/已安装 MCP：微信支付。");
}

TEST_F(McpDraftTest, InstallRefusesUnknownAndUnavailableEntries) {
  EXPECT_EQ(call("mcp_plugin_install_draft", {{"pluginId", "nope"}}).value, "MCP 插件不存在: nope");
  // Copies a real catalog entry, so that only the id and the status set it apart from one that can
  // be installed.
  market::McpMarketPlugin gone = market::curated_market_plugins().front();
  gone.id = "gone";
  gone.status = market::McpPluginStatus::Unavailable;
  // Caching makes the entry findable by id. Otherwise the call below would answer "does not exist"
  // and never reach the status check.
  ASSERT_TRUE(market::cache_remote_plugins({gone}, 32));
  EXPECT_EQ(call("mcp_plugin_install_draft", {{"pluginId", "gone"}}).value, "MCP 插件当前不可用: gone");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");
}

TEST_F(McpDraftTest, RemovalDeletesReferencesSecretsAndTheRow) {
  stored_row("github", {{"status", "'needs_config'"},
                        {"env_credential_refs", R"('{"A":"mcp:github:a","B":"mcp:github:b"}')"}});
  credential("github", "a", "one");
  credential("github", "b", "two");
  // No reference in the configuration row names this one and it has no secret, so it can be found
  // only by its connector.
  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('orphan', 'mcp:github', 'ref')");

  auto plugin = ok_json("mcp_plugin_remove_draft", {{"pluginId", "github"}});
  // Removal does not take the plugin out of the catalog; it goes back to being an entry that is
  // not installed.
  EXPECT_EQ(plugin["status"], "market");
  // Checks the kind of error, because a store that failed to answer would also return one without
  // the secret being gone.
  EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret("mcp:github:a").error()));
  EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret("mcp:github:b").error()));
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials WHERE connector = 'mcp:github'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs WHERE plugin_id = 'github'"), "0");
  EXPECT_EQ(last_market_event(), "remove_draft/ok/已卸载 MCP：GitHub。");

  // No row: the reference rows still go.
  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('x', 'mcp:fetch', 'ref')");
  // The fetch plugin has no configuration row here, and its removal still succeeds.
  EXPECT_EQ(ok_json("mcp_plugin_remove_draft", {{"pluginId", "fetch"}})["status"], "market");
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials"), "0");
}

TEST_F(McpDraftTest, RemovalRefusesAnEnabledPlugin) {
  stored_row("github", {{"status", "'enabled'"}, {"tool_count", "3"}, {"env_credential_refs", R"('{"A":"mcp:github:a"}')"}});
  credential("github", "a", "one");
  // The refusal comes before any deletion: the secret, its reference row and the configuration are
  // all found intact below.
  EXPECT_EQ(call("mcp_plugin_remove_draft", {{"pluginId", "github"}}).value, "请先停用 MCP，再卸载。");
  EXPECT_EQ(secrets->get_secret("mcp:github:a").value_or(""), "one");
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials"), "1");
  EXPECT_EQ(column("github", "status"), "enabled");
}

TEST_F(McpDraftTest, RevokeForgetsAnAuthorisedEnabledPlugin) {
  // A real server is enabled first, so the revoke has a live connection and registered tools to
  // take down.
  imported_node_row("remote", {mcp::testing::everything_js(), "stdio"});
  auto enabled = call("mcp_plugin_enable", {{"request", {{"pluginId", "remote"}, {"inputValues", json::object()},
                                                         {"autoConnect", true}}}});
  ASSERT_TRUE(enabled.ok) << enabled.value.dump();
  sql("INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json,"
      " has_client_secret, metadata_json, credential_id) VALUES ('remote', 'https://auth', 'c', '[]', 1, '{}',"
      " 'mcp-oauth:remote')");
  // Two secrets belong to one authorisation: the token under the row's credential_id, and the
  // client secret under a separate id. The revoke has to delete both.
  ASSERT_TRUE(secrets->set_secret(account("mcp-oauth:remote"), R"({"access_token":"t"})"));
  ASSERT_TRUE(secrets->set_secret(account("mcp-oauth-secret:remote"), "s"));
  // Without this check the empty tool list at the end would prove nothing.
  ASSERT_FALSE(tools("mcp__remote__").empty());

  auto status = ok_json("mcp_oauth_revoke", {{"pluginId", "remote"}});
  EXPECT_EQ(status["status"], "none");
  EXPECT_EQ(status["pluginId"], "remote");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_oauth_credentials"), "0");
  // Revoking goes further than disabling: the configuration row is deleted too, although plain
  // removal refuses an enabled plugin.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");
  EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret("mcp-oauth:remote").error()));
  EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret("mcp-oauth-secret:remote").error()));
  EXPECT_TRUE(tools("mcp__remote__").empty());
}

TEST_F(McpDraftTest, RevokeOfAnUnknownPluginDeletesNothing) {
  // An authorisation whose plugin does not exist. The revoke disconnects the plugin first, fails
  // there and leaves this row in place, so the call can be repeated.
  sql("INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json,"
      " has_client_secret, metadata_json, credential_id) VALUES ('ghost', 'https://auth', 'c', '[]', 0, '{}',"
      " 'mcp-oauth:ghost')");
  EXPECT_EQ(call("mcp_oauth_revoke", {{"pluginId", "ghost"}}).value,
            "取消授权前断开插件失败，请重试: MCP 插件不存在: ghost");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_oauth_credentials"), "1");
}

}  // namespace
}  // namespace orvane::testing
