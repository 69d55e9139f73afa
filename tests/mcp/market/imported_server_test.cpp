// A server imported from a .mcp.json as the market commands show and test it,
// through the dispatcher with the real reference server: its launch line in
// the catalogue, a connection test that starts the stored launch (secrets
// from the keyring) and counts its tools, the draft that names every secret
// variable, and the export of that draft, which names the variable as a
// placeholder and never its value, so that importing the file again asks for it.
#include <gtest/gtest.h>

#include <sstream>

#include "mcp/import/service.hpp"
#include "mcp/market/lifecycle_test_support.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kLiteral = "sk-imported-literal-5d1e";

class McpImportedServerTest : public McpLifecycleTest {
 protected:
  void SetUp() override {
    McpLifecycleTest::SetUp();
    if (HasFatalFailure()) return;
    service = std::make_shared<mcp::import::McpConfigImportService>(engine, manager, secrets,
                                                                    harness.runtime().blocking().get_executor());
    harness.state.manage(service);
  }

  void TearDown() override {
    std::istringstream ids(scalar("SELECT group_concat(id, ' ') FROM connector_credentials WHERE id LIKE 'mcp-import:%'"));
    for (std::string id; ids >> id;)
      if (id != "NULL") (void)secrets->delete_secret(id);
    McpLifecycleTest::TearDown();
  }

  json prepare(const json& document) {
    return ok_json("mcp_config_prepare_import",
                   {{"request", {{"source", {{"kind", "json"}, {"mcpJson", document.dump()}}}, {"origin", "plugin"}}}});
  }
  json import(const json& document) {
    auto preview = prepare(document);
    return ok_json("mcp_config_apply_import", {{"previewId", preview["previewId"]}});
  }
  json listed(const std::string& id) {
    for (const auto& p : ok_json("mcp_market_list_configured", json::object()))
      if (p["id"] == id) return p;
    return nullptr;
  }
  json test_connection(const std::string& id) { return ok_json("mcp_plugin_test_connection", {{"pluginId", id}}); }

  // The configuration the page's export builds from a draft: each secret
  // variable as its placeholder.
  json exported_from_draft(const std::string& id) {
    auto draft = ok_json("mcp_plugin_get_config_draft", {{"pluginId", id}});
    json env = json::object();
    for (const auto& name : draft["envPlaceholders"]) env[name.get<std::string>()] = "${" + name.get<std::string>() + "}";
    json config = {{"name", id},
                   {"transport", {{"type", "stdio"}, {"command", draft["command"]}, {"args", draft["args"]}, {"cwd", nullptr}}},
                   {"auto_connect", true},
                   {"env", env}};
    auto text = call("mcp_config_export_json", {{"configs", json::array({config})}});
    EXPECT_TRUE(text.ok) << text.value.dump();
    return text.value;
  }

  static json server(json entry) { return {{"mcpServers", {{"everything", std::move(entry)}}}}; }
  static json everything(json env = json::object()) {
    return {{"command", "node"}, {"args", {mcp::testing::everything_js(), "stdio"}}, {"env", std::move(env)}};
  }

  std::shared_ptr<mcp::import::McpConfigImportService> service;
};

TEST_F(McpImportedServerTest, AnImportedServerShowsItsLaunchAndConnectsWhenTested) {
  auto outcome = import(server(everything({{"API_KEY", kLiteral}})));
  ASSERT_EQ(outcome[0]["status"], "enabled") << outcome;

  auto plugin = listed("everything");
  EXPECT_EQ(plugin["commandPreview"], "node " + mcp::testing::everything_js() + " stdio");
  EXPECT_EQ(plugin["officialStatus"], "custom");
  EXPECT_EQ(plugin["english"], nullptr);

  auto tested = test_connection("everything");
  EXPECT_EQ(tested["status"], "ready") << tested;
  EXPECT_EQ(tested["toolCount"], 13);
  EXPECT_EQ(tested["message"], "已连接，服务器提供 13 个工具。");
  EXPECT_EQ(tested["commandPreview"], plugin["commandPreview"]);
  // The test's own server is stopped again; the enabled one keeps running.
  EXPECT_EQ(run(manager->manager.list_connected()), std::vector<std::string>{"everything"});

  // Switched off, it is still tested on its stored launch.
  ok_json("mcp_plugin_disable", {{"pluginId", "everything"}});
  EXPECT_EQ(test_connection("everything")["toolCount"], 13);
}

TEST_F(McpImportedServerTest, TheTestSaysWhatStandsInTheWay) {
  struct Case {
    std::string name;
    json entry;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a placeholder with no value yet", everything({{"API_KEY", "${API_KEY}"}}), "needs_inputs"},
      {"a program that exits at once", {{"command", "/bin/false"}, {"args", json::array()}}, "connection_failed"},
      {"a program that is not there", {{"command", "/nonexistent/mcp-server"}}, "missing_dependency"},
  };
  for (const auto& c : cases) {
    import(server(c.entry));
    auto tested = test_connection("everything");
    EXPECT_EQ(tested["status"], c.status) << c.name << ": " << tested;
    EXPECT_EQ(tested["toolCount"], nullptr) << c.name;
  }
}

TEST_F(McpImportedServerTest, TheExportNamesALiteralVariableAndTheReImportAsksForIt) {
  import(server(everything({{"API_KEY", kLiteral}, {"TOKEN_FROM", "${SHARED}"}})));
  auto draft = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "everything"}});
  EXPECT_EQ(draft["envPlaceholders"], json::array({"SHARED", "API_KEY", "TOKEN_FROM"}));

  auto text = exported_from_draft("everything");
  ASSERT_TRUE(text.is_string());
  const auto document = json::parse(text.get<std::string>());
  EXPECT_EQ(document["mcpServers"]["everything"]["env"],
            (json{{"API_KEY", "${API_KEY}"}, {"SHARED", "${SHARED}"}, {"TOKEN_FROM", "${TOKEN_FROM}"}}));
  EXPECT_EQ(text.get<std::string>().find(kLiteral), std::string::npos);

  // Its variables imported again are asked for. (The whole exported document
  // is refused by the import: its "url": null beside "command" is a conflict.)
  auto again = prepare(server(everything(document["mcpServers"]["everything"]["env"])));
  EXPECT_EQ(again["servers"][0]["missingCredentialNames"], json::array({"API_KEY", "SHARED", "TOKEN_FROM"}));
}

}  // namespace
}  // namespace orvane::testing
