// Enable and disable through the dispatcher with the real reference servers
// on the managed Node runtime: the answer, the stored row, the offered tools
// and the events; failures classified and kept on the row; a failed
// re-enable that leaves an enabled plugin, its secrets and its server as
// they were.
#include <gtest/gtest.h>

#include "mcp/import/transaction.hpp"
#include "mcp/market/lifecycle_test_support.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;

// Each test stores a configuration row, enables it through the dispatcher and compares what the
// answer, the row, the tool registry and the events say about the same attempt. Imported rows
// launch Node scripts from the test peers: one server with 13 tools for success, and a scripted
// one told to list none for failure. Because real processes run, tests also execute a registered
// tool to show that the connection works. The last test leaves the dispatcher out and checks the
// database transaction directly.
class McpEnableTest : public McpLifecycleTest {
 protected:
  // Returns the answer's value for success and failure alike, so a test can read toolCount or code
  // from the same object. Going through text turns the answer into the JSON type used here.
  json enable(json request) { return ipc::Json::parse(call("mcp_plugin_enable", {{"request", std::move(request)}}).value.dump()); }

  std::string last_market_event() {
    auto events = market::market_events().recent(1);
    return events.empty() ? "" : events.front().action + "/" + events.front().status + "/" + events.front().message;
  }
  std::string events_of(const std::string& id) {
    // The inner query sorts by rowid, so the joined text lists the events in the order they were
    // written.
    return scalar("SELECT group_concat(action || '/' || status || '/' || message, ' | ') FROM "
                  "(SELECT * FROM mcp_plugin_events WHERE plugin_id = '" + id + "' ORDER BY rowid)");
  }
};

TEST_F(McpEnableTest, EnablesAnImportedServerOnTheManagedNode) {
  imported_node_row("everything", {mcp::testing::everything_js(), "stdio"});
  auto answer = call("mcp_plugin_enable", {{"request", {{"pluginId", "everything"}, {"inputValues", json::object()},
                                                        {"autoConnect", true}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto result = json::parse(answer.value.dump());
  EXPECT_EQ(result["plugin"]["id"], "everything");
  EXPECT_EQ(result["plugin"]["status"], "enabled");
  // The server's 13 tools have to show up alike in the plugin, the answer, the row and the
  // registry.
  EXPECT_EQ(result["plugin"]["toolCount"], 13);
  EXPECT_EQ(result["serverName"], "everything");
  EXPECT_EQ(result["toolCount"], 13);

  EXPECT_EQ(column("everything", "status"), "enabled");
  EXPECT_EQ(column("everything", "tool_count"), "13");
  EXPECT_EQ(column("everything", "auto_connect"), "1");
  EXPECT_NE(column("everything", "enabled_at"), "NULL");
  // Tools are registered as mcp__, the plugin's id, two underscores and the tool's name, so this
  // prefix selects one plugin's tools.
  EXPECT_EQ(tools("mcp__everything__").size(), 13u);
  EXPECT_EQ(last_market_event(), "enable/ok/已启用 everything。");
  // The stored event has a general message, while the one in the market list above names the
  // plugin.
  EXPECT_EQ(events_of("everything"), "enable/ok/MCP 插件已启用");

  // The command on the managed runtime, not the system's node.
  auto exe = run(registry->execute("mcp__everything__get_env", "call-1", json::object()));
  ASSERT_TRUE(exe) << exe.error().display();
  EXPECT_TRUE(exe->success);
}

TEST_F(McpEnableTest, TakesTheRequestAsAThreeElementArray) {
  imported_node_row("everything", {mcp::testing::everything_js(), "stdio"});
  // The elements stand for pluginId, inputValues and autoConnect, in that order. The false is read
  // back from the row as 0.
  auto result = enable(json::array({"everything", json::object(), false}));
  EXPECT_EQ(result["toolCount"], 13) << result.dump();
  EXPECT_EQ(column("everything", "auto_connect"), "0");
  // With autoConnect left off the array is refused; no default is filled in.
  auto refused = call("mcp_plugin_enable", {{"request", json::array({"everything", json::object()})}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(McpEnableTest, EnablesFilesystemThroughNpxOnTheAllowedDirectory) {
  storage::testing::TempDir allowed;
  // The stream closes at the end of this statement, so the file is complete before the server
  // lists the folder.
  std::ofstream(allowed.path() / "hello.txt") << "hi";
  // npx finds the package in the test peers' own node_modules.
  stored_row("filesystem", {{"status", "'draft'"},
                            {"non_secret_inputs_json", "'" + json{{"cwd", mcp::testing::peers_dir().string()}}.dump() + "'"}});
  auto result = enable({{"pluginId", "filesystem"}, {"inputValues", {{"allowed_dir", allowed.path().string()}}},
                        {"autoConnect", true}});
  ASSERT_EQ(result["plugin"]["status"], "enabled") << result.dump();
  // This only asks for some tools; the listing below is what shows that the server works on the
  // allowed folder.
  EXPECT_GT(result["toolCount"].get<int>(), 0);
  // The row keeps the command as the catalog gives it. The swap to the managed node applies to the
  // launch and is not saved.
  EXPECT_EQ(column("filesystem", "command"), "npx");

  auto listed = run(registry->execute("mcp__filesystem__list_directory", "call-1",
                                      json{{"path", allowed.path().string()}}));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_NE(listed->output.dump().find("hello.txt"), std::string::npos) << listed->output.dump();
}

TEST_F(McpEnableTest, MissingCredentialIsRecordedOnTheRowAndAsAnEvent) {
  // No key is typed and none is stored, so the attempt ends while the configuration is being
  // built.
  auto answer = call("mcp_plugin_enable",
                     {{"request", {{"pluginId", "github"}, {"inputValues", json::object()}, {"autoConnect", true}}}});
  ASSERT_FALSE(answer.ok);
  auto failure = json::parse(answer.value.dump());
  EXPECT_EQ(failure["code"], "OVX-MCP-6001");
  EXPECT_EQ(failure["stage"], "configuration");
  EXPECT_EQ(failure["kind"], "credential_missing");
  EXPECT_EQ(failure["retryable"], false);
  EXPECT_EQ(failure["safeParams"], json::object());
  // The incident id ties three records together: this answer, the row's last_error and the stored
  // event, which uses it as its own id.
  const std::string incident = failure["incidentId"];

  // A missing credential gives needs_config rather than failed, since the user can supply it.
  EXPECT_EQ(column("github", "status"), "needs_config");
  // The text is compared exactly, so the key order counts. The row keeps only code, incident, kind
  // and stage, not the retryable flag or safeParams from the answer.
  EXPECT_EQ(column("github", "last_error"), R"({"code":"OVX-MCP-6001","incidentId":")" + incident +
                                                R"(","kind":"credential_missing","stage":"configuration"})");
  // The message joins code, stage and kind with colons.
  EXPECT_EQ(scalar("SELECT message FROM mcp_plugin_events WHERE id = '" + incident + "'"),
            "OVX-MCP-6001:configuration:credential_missing");
  EXPECT_EQ(scalar("SELECT action || '/' || status FROM mcp_plugin_events WHERE id = '" + incident + "'"),
            "enable/error");
}

TEST_F(McpEnableTest, AServerListingNoToolsFailsAndLeavesNoTools) {
  // The arguments tell the scripted server to offer 0 tools. It starts and connects, so the
  // failure comes only at the listing stage.
  imported_node_row("empty", {mcp::testing::scripted_js(), "tools", "0"});
  auto failure = enable({{"pluginId", "empty"}, {"inputValues", json::object()}, {"autoConnect", true}});
  EXPECT_EQ(failure["code"], "OVX-MCP-6003");
  EXPECT_EQ(failure["stage"], "tools_list");
  EXPECT_EQ(failure["kind"], "tool_discovery");
  EXPECT_EQ(column("empty", "status"), "failed");
  EXPECT_EQ(column("empty", "tool_count"), "0");
  EXPECT_TRUE(tools("mcp__empty__").empty());
  // The client that had connected is closed again, not left running without tools.
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
  // A failure on a plugin that was not enabled writes two events: the general warning first, then
  // the error with its code.
  EXPECT_EQ(events_of("empty"), "enable/warn/MCP 插件启用失败 | enable/error/OVX-MCP-6003:tools_list:tool_discovery");
}

TEST_F(McpEnableTest, AFailedReEnableKeepsTheEnabledPluginItsSecretAndItsServer) {
  // The stored inputs name API_TOKEN as a missing credential, which lets the request supply it
  // under that key. The inner single quotes are for SQL.
  const std::string inputs = R"('{"missing_credentials":["API_TOKEN"]}')";
  imported_node_row("keyed", {mcp::testing::everything_js(), "stdio"},
                    {{"auth_type", "'api_key'"}, {"non_secret_inputs_json", inputs}});
  // The local variable hides the fixture's method of the same name, so the call needs this->.
  const std::string account = this->account("mcp:keyed:API_TOKEN");
  auto first = enable({{"pluginId", "keyed"}, {"inputValues", {{"API_TOKEN", "old-token"}}}, {"autoConnect", true}});
  ASSERT_EQ(first["toolCount"], 13) << first.dump();
  ASSERT_EQ(secrets->get_secret(account).value_or(""), "old-token");
  // Kept so that the check after the failure compares against whatever the successful enable left
  // there.
  const std::string last_error = column("keyed", "last_error");

  // The stored launch now points at a server without tools.
  sql("UPDATE mcp_plugin_configs SET args_json = '" +
      json::array({mcp::testing::scripted_js(), "tools", "0"}).dump() + "' WHERE plugin_id = 'keyed'");
  // Building the configuration overwrites the stored secret before the new launch is tried, so a
  // failure at this stage has to put old-token back.
  auto failure = enable({{"pluginId", "keyed"}, {"inputValues", {{"API_TOKEN", "new-token"}}}, {"autoConnect", true}});
  EXPECT_EQ(failure["code"], "OVX-MCP-6003");
  // The earlier failure test ends with failed and 0 tools; here the row stays enabled with 13,
  // because a working setup was already in place.
  EXPECT_EQ(column("keyed", "status"), "enabled");
  EXPECT_EQ(column("keyed", "tool_count"), "13");
  EXPECT_EQ(column("keyed", "last_error"), last_error);
  EXPECT_EQ(secrets->get_secret(account).value_or(""), "old-token");
  // The failed attempt is still logged once as an error, even though the row shows no sign of it.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_events WHERE plugin_id = 'keyed' AND status = 'error'"), "1");

  // The tools still answer, so the failed attempt did not take the first connection down.
  auto sum = run(registry->execute("mcp__keyed__get_sum", "call-1", json{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(sum) << sum.error().display();
  EXPECT_TRUE(sum->success) << sum->error.value_or("");
}

TEST_F(McpEnableTest, DisableReturnsThePluginToDraft) {
  imported_node_row("everything", {mcp::testing::everything_js(), "stdio"});
  ASSERT_EQ(enable({{"pluginId", "everything"}, {"inputValues", json::object()}, {"autoConnect", true}})["toolCount"], 13);
  // A successful enable may leave no error behind, so one is planted to make the clearing visible.
  sql("UPDATE mcp_plugin_configs SET last_error = 'old' WHERE plugin_id = 'everything'");

  auto plugin = ok_json("mcp_plugin_disable", {{"pluginId", "everything"}});
  EXPECT_EQ(plugin["status"], "draft");
  EXPECT_EQ(column("everything", "status"), "draft");
  EXPECT_EQ(column("everything", "tool_count"), "0");
  EXPECT_EQ(column("everything", "last_error"), "NULL");
  // Disabling also takes the tools out of the registry, so none is left that leads to a stopped
  // server.
  EXPECT_TRUE(tools("mcp__everything__").empty());
  EXPECT_EQ(last_market_event(), "disable/ok/已停用 everything。");
  EXPECT_EQ(events_of("everything"), "enable/ok/MCP 插件已启用 | disable/ok/MCP 插件已停用");

  // Without a live client it is marked all the same.
  stored_row("idle", {{"status", "'failed'"}});
  EXPECT_EQ(ok_json("mcp_plugin_disable", {{"pluginId", "idle"}})["status"], "draft");
  EXPECT_EQ(column("idle", "status"), "draft");
  // A row without a connection is fine, but an id found in neither the catalog nor the table is an
  // error.
  EXPECT_EQ(call("mcp_plugin_disable", {{"pluginId", "nope"}}).value, "MCP 插件不存在: nope");
}

// A refusal before anything is built still leaves the failure record.
TEST_F(McpEnableTest, AnUnknownAuthenticationVerdictIsRefused) {
  // The auth_unknown flag in the stored inputs is what causes the refusal.
  imported_node_row("unknown-auth", {mcp::testing::everything_js()},
                    {{"non_secret_inputs_json", R"('{"auth_unknown":true}')"}});
  auto failure = enable({{"pluginId", "unknown-auth"}, {"inputValues", json::object()}, {"autoConnect", true}});
  EXPECT_EQ(failure["code"], "OVX-MCP-6002");
  // The status is failed, not needs_config: no typed credential would settle this case.
  EXPECT_EQ(column("unknown-auth", "status"), "failed");
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
}

// A transaction whose second statement fails commits nothing.
TEST_F(McpEnableTest, ExecuteTransactionIsAllOrNothing) {
  // The first statement is valid on its own, so its missing row at the end shows that it was
  // rolled back. The empty braces are empty parameter lists.
  std::vector<storage::write_actor::Statement> statements = {
      {"INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message) VALUES ('e1', 'p', 'a', 'ok', 'm')", {}},
      {"INSERT INTO no_such_table VALUES (1)", {}}};
  auto done = run(mcp::import::execute_transaction(engine->writer(), std::move(statements)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, contracts::desktop_fault::DesktopErrorCode::Storage4103);
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_events WHERE id = 'e1'"), "0");
}

}  // namespace
}  // namespace orvane::testing
