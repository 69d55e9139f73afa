// The MCP servers of plugin bundles: stored with their manifest secrets in
// the credential store, connected with the real reference server, refused
// when the row changed owner, and removed with everything they own.
#include <gtest/gtest.h>

#include "mcp/market/bundle.hpp"
#include "mcp/market/lifecycle_test_support.hpp"
#include "plugin_market/store.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;
using plugin_market::BundleMcpResolution;
using plugin_market::BundleMcpServerSpec;

class McpBundleTest : public McpLifecycleTest {
 protected:
  // Describes the real reference server, which offers 13 tools. The resolution keeps its default,
  // which counts as ready to connect; tests overwrite it to get the other outcomes.
  static BundleMcpServerSpec everything(std::string id, std::string owner = "plug-a") {
    BundleMcpServerSpec spec;
    spec.plugin_id = std::move(owner);
    spec.name = "srv";
    spec.id = std::move(id);
    spec.command = "node";
    spec.args = {mcp::testing::everything_js(), "stdio"};
    return spec;
  }

  // The reconcile routine expects its caller to hold the plugin lifecycle lock, so the guard must
  // live until run returns. The first list is what should exist; ids in the second that are not
  // declared are candidates for removal.
  market::Text<void> reconcile(std::vector<BundleMcpServerSpec> declared, std::vector<std::string> owned = {}) {
    auto guard = run(plugin_market::plugin_lifecycle_lock().lock());
    auto s = services();
    return run(market::reconcile_bundle_mcp_bindings_locked(harness.runtime(), harness.shell, s, std::move(declared),
                                                            std::move(owned)));
  }
};

TEST_F(McpBundleTest, StoresManifestSecretsAndConnectsAReadyServer) {
  auto spec = everything("bundle-x");
  // Only API_TOKEN holds a literal value. "<dir>" and "$TOKEN" are placeholders, so neither gets
  // an entry in the credential store.
  spec.env = {{"API_TOKEN", "literal-secret"}, {"DIR", "<dir>"}, {"TOKEN_REF", "$TOKEN"}};
  spec.bearer_token = "bearer-secret";
  const std::string env_account = account("mcp:bundle-x:bundle_env_f01bd2bec2449605");
  const std::string bearer_account = account("mcp:bundle-x:bundle_bearer");
  // The key is derived from the variable's name, not its value. Checking it first makes a changed
  // derivation fail here rather than as a missing secret further down.
  ASSERT_EQ(market::bundle_env_input_key("API_TOKEN"), "bundle_env_f01bd2bec2449605");

  auto done = reconcile({spec});
  ASSERT_TRUE(done) << done.error();
  // The bearer token is filed under AUTHORIZATION beside the environment secrets, so one column
  // refers to both kinds.
  EXPECT_EQ(json::parse(column("bundle-x", "env_credential_refs")),
            (json{{"API_TOKEN", env_account}, {"AUTHORIZATION", bearer_account}}));
  EXPECT_EQ(secrets->get_secret(env_account).value_or(""), "literal-secret");
  EXPECT_EQ(secrets->get_secret(bearer_account).value_or(""), "bearer-secret");
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials WHERE connector = 'mcp:bundle-x'"), "2");
  // The owning plugin is kept in this JSON column, the same one the takeover test below rewrites.
  EXPECT_EQ(json::parse(column("bundle-x", "non_secret_inputs_json")),
            (json{{"bundle_owner_plugin_id", "plug-a"}, {"bundle_declared_name", "srv"}}));
  EXPECT_EQ(column("bundle-x", "status"), "enabled");
  EXPECT_EQ(column("bundle-x", "tool_count"), "13");
  EXPECT_EQ(column("bundle-x", "source_kind"), "bundle");
  EXPECT_EQ(column("bundle-x", "display_name"), "plug-a / srv");
  // The hyphen in the id becomes an underscore in the tool prefix.
  EXPECT_EQ(tools("mcp__bundle_x__").size(), 13u);
}

// One server for each resolution that prevents a direct connection. None of them makes the
// reconcile fail: the first two are stored with a reason, and the Playwright one gets no row at
// all.
TEST_F(McpBundleTest, ServersThatAreNotReadyStayNeedsConfig) {
  auto missing = everything("bundle-m");
  missing.resolution = {BundleMcpResolution::Kind::NeedsInputs, {"API_KEY"}, ""};
  auto unavailable = everything("bundle-u");
  unavailable.resolution = {BundleMcpResolution::Kind::Invalid, {}, "不支持"};
  auto browser = everything("bundle-b");
  browser.resolution = {BundleMcpResolution::Kind::Playwright, {}, ""};
  ASSERT_TRUE(reconcile({missing, unavailable, browser}));
  EXPECT_EQ(column("bundle-m", "status"), "needs_config");
  EXPECT_EQ(column("bundle-m", "last_error"), "Bundle MCP 需要用户补齐配置或 OAuth 授权。");
  // The names of the missing inputs are stored with the row, not just the general message.
  EXPECT_EQ(json::parse(column("bundle-m", "non_secret_inputs_json"))["bundle_missing_inputs"], json::array({"API_KEY"}));
  // For an invalid server the resolution's own text becomes last_error unchanged.
  EXPECT_EQ(column("bundle-u", "last_error"), "不支持");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs WHERE plugin_id = 'bundle-b'"), "0");
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
}

TEST_F(McpBundleTest, ARowAnotherBundleTookOverIsNotActivated) {
  // Another writer claims the row as soon as it is saved.
  for (const char* event : {"INSERT", "UPDATE"})
    sql(std::string("CREATE TRIGGER steal_") + event + " AFTER " + event +
        " ON mcp_plugin_configs WHEN NEW.plugin_id = 'bundle-x' BEGIN UPDATE mcp_plugin_configs SET "
        "non_secret_inputs_json = '{\"bundle_owner_plugin_id\":\"plug-b\"}' WHERE plugin_id = NEW.plugin_id; END");
  // The declaration still says plug-a, so the change can be noticed only by reading the stored
  // owner again between saving and activating.
  auto done = reconcile({everything("bundle-x")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Bundle MCP bundle-x 的持久化所有权在激活前发生变化");
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
  EXPECT_TRUE(tools("mcp__bundle_x__").empty());
}

TEST_F(McpBundleTest, AServerNoLongerDeclaredLosesEverythingItOwned) {
  ASSERT_TRUE(reconcile({everything("bundle-x")}));
  ASSERT_EQ(column("bundle-x", "status"), "enabled");
  // Plants one of each thing a bundle server can own: an input secret with its credential row, and
  // an OAuth row with two stored secrets. Removal has to clear the database and the credential
  // store alike.
  const std::string env_account = account("mcp:bundle-x:bundle_env_1");
  ASSERT_TRUE(secrets->set_secret(env_account, "v"));
  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('" + env_account +
      "', 'mcp:bundle-x', 'ref')");
  sql("INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, credential_id) VALUES ('bundle-x', "
      "'https://a', 'mcp-oauth:bundle-x')");
  ASSERT_TRUE(secrets->set_secret(account("mcp-oauth:bundle-x"), "{}"));
  ASSERT_TRUE(secrets->set_secret(account("mcp-oauth-secret:bundle-x"), "s"));
  // An ordinary row with no bundle owner recorded here. It is named as owned below but must
  // survive, so the list of ids alone is not enough to delete a row.
  stored_row("plain-server", {{"status", "'draft'"}});

  // Nothing is declared any more, so each id in the second list is considered for removal.
  ASSERT_TRUE(reconcile({}, {"bundle-x", "plain-server"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs WHERE plugin_id = 'bundle-x'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_oauth_credentials"), "0");
  for (const char* gone : {"mcp:bundle-x:bundle_env_1", "mcp-oauth:bundle-x", "mcp-oauth-secret:bundle-x"})
    EXPECT_TRUE(mcp::secret_store::is_missing_secret(secrets->get_secret(gone).error())) << gone;
  EXPECT_TRUE(tools("mcp__bundle_x__").empty());
  EXPECT_EQ(column("plain-server", "status"), "draft");
}

}  // namespace
}  // namespace orvane::testing
