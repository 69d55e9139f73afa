// Connector credentials, the persistent event log and the records of a failed
// enable, over a real database file and the real Secret Service.
#include "fakes/memory_credential_store.hpp"
#include "mcp/market/credentials.hpp"
#include "mcp/market/events.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/secret_test_support.hpp"

namespace {

using orvane::testing::error_text;
using orvane::testing::McpMarketSecretTest;
namespace market = orvane::mcp::market;

// A credential is split in two: the value goes to the secret store under an id, and the table gets
// a row with the same id whose JSON says where to find it. Storing the same plugin and key again
// replaces both halves instead of adding a second pair.
TEST_F(McpMarketSecretTest, StoresACredentialAndItsLocator) {
  const std::string id = account("mcp:github:api_key");
  // The value is not ASCII, so the check below also covers UTF-8 passing through the secret store
  // unchanged.
  auto stored = run(market::store_mcp_credential(engine->writer(), *secrets, "github", "api_key", "第一"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, id);
  EXPECT_EQ(secrets->get_secret(id).value_or(""), "第一");
  // Despite the column's name, encrypted_data holds only the locator. The comparison is on exact
  // text, so the order of the JSON keys matters.
  EXPECT_EQ(scalar("SELECT connector || '|' || encrypted_data FROM connector_credentials WHERE id = '" + id + "'"),
            R"(mcp:github|{"account":"mcp:github:api_key","key":"api_key","plugin_id":"github",)"
            R"("provider":"system_keyring","service":"orvane.mcp"})");
  // Both times are moved far back, so that the next store shows a changed updated_at without the
  // test having to wait for the clock.
  sql("UPDATE connector_credentials SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");

  ASSERT_TRUE(run(market::store_mcp_credential(engine->writer(), *secrets, "github", "api_key", "second")));
  EXPECT_EQ(secrets->get_secret(id).value_or(""), "second");
  // One row is left, with its old creation time and a newer update time; the final 1 is the result
  // of the comparison.
  EXPECT_EQ(scalar("SELECT count(*) || '|' || created_at || '|' || (updated_at > created_at) FROM connector_credentials"),
            "1|2000-01-01 00:00:00|1");
  // Searches for the secret's own text, to prove the replacement did not leak into the row.
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials WHERE encrypted_data LIKE '%second%'"), "0");

  // A refused secret write leaves the table as it was.
  auto memory = std::make_shared<orvane::testing::MemoryCredentialStore>();
  // Makes the in-memory store refuse writes, a failure the real service can't be asked to produce
  // on demand.
  memory->fail_set = true;
  orvane::mcp::secret_store::SystemMcpSecretStore refusing(memory);
  auto refused = run(market::store_mcp_credential(engine->writer(), refusing, "brave-search", "api_key", "k"));
  EXPECT_EQ(error_text(refused), "内部错误: 写入系统密钥库失败: injected write failure");
  // Only the github id is listed, so no brave-search row points to a secret that was never stored.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM connector_credentials"), id);
}

TEST_F(McpMarketSecretTest, RecordsEventsAndFailedEnables) {
  ASSERT_TRUE(run(market::record_persistent_event(engine->writer(), std::nullopt, "config_import", "ok", "m")));
  ASSERT_TRUE(run(market::record_persistent_event(engine->writer(), std::string("p"), "enable", "ok", "m")));
  // count(plugin_id) skips NULL, so two events give 1 here: the import event belongs to no plugin.
  EXPECT_EQ(scalar("SELECT count(*) || '|' || count(DISTINCT id) || '|' || count(plugin_id) || '|' || "
                   "count(DISTINCT created_at) FROM mcp_plugin_events"),
            "2|2|1|1");
  EXPECT_EQ(scalar("SELECT length(id) FROM mcp_plugin_events LIMIT 1"), "36");

  auto github = run(market::find_market_plugin(&engine->pool(), "github"));
  ASSERT_TRUE(github);
  // The last argument is the auto-connect choice, which is kept although the enable failed: true
  // is read back as 1 below, and false as 0 further down.
  ASSERT_TRUE(run(market::save_enable_failure_config(*engine, *github, true)));
  ASSERT_TRUE(run(market::record_enable_failure_event(engine->writer(), *github)));
  EXPECT_EQ(scalar("SELECT command || '|' || args_json || '|' || env_credential_refs || '|' || status || '|' || "
                   "last_error || '|' || tool_count || '|' || source_kind || '|' || auto_connect "
                   "FROM mcp_plugin_configs WHERE plugin_id = 'github'"),
            R"(github-mcp-server|["stdio"]|{}|needs_config|mcp_enable_failed|0|market|1)");
  // The stored event has a short fixed message, while the in-memory list read next has a longer
  // one that tells the user to check the configuration.
  EXPECT_EQ(scalar("SELECT action || '|' || status || '|' || message FROM mcp_plugin_events WHERE plugin_id = 'github'"),
            "enable|warn|MCP 插件启用失败");
  auto latest = market::market_events().recent(1);
  // Stops the test here if the list is empty, since latest[0] would then be out of range.
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].message, "MCP 插件启用失败，请检查配置。");
  EXPECT_EQ(latest[0].plugin_id, "github");
  EXPECT_EQ(latest[0].status, "warn");

  // The stored references and inputs stay; a remote plugin keeps no launch.
  sql(R"(UPDATE mcp_plugin_configs SET env_credential_refs = '{"GITHUB_PERSONAL_ACCESS_TOKEN":"mcp:github:api_key"}',
         non_secret_inputs_json = '{"cwd":"/w"}' WHERE plugin_id = 'github')");
  // The github object was looked up before this row existed, so the references and inputs that
  // survive can only come from the row itself.
  ASSERT_TRUE(run(market::save_enable_failure_config(*engine, *github, false)));
  EXPECT_EQ(scalar("SELECT env_credential_refs || '|' || non_secret_inputs_json || '|' || auto_connect "
                   "FROM mcp_plugin_configs WHERE plugin_id = 'github'"),
            R"({"GITHUB_PERSONAL_ACCESS_TOKEN":"mcp:github:api_key"}|{"cwd":"/w"}|0)");
  auto notion = run(market::find_market_plugin(&engine->pool(), "notion"));
  ASSERT_TRUE(notion);
  ASSERT_TRUE(run(market::save_enable_failure_config(*engine, *notion, true)));
  // In SQLite, joining NULL with || makes the whole text NULL, so a missing command is replaced by
  // 'none'.
  EXPECT_EQ(scalar("SELECT transport || '|' || coalesce(command, 'none') || '|' || args_json || '|' || status "
                   "FROM mcp_plugin_configs WHERE plugin_id = 'notion'"),
            "http|none|[]|needs_config");
}

}  // namespace
