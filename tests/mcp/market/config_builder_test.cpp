// Building a plugin's stored configuration from its catalog entry, its stored
// row and the typed values, with secrets going to the real Secret Service.
#include "mcp/market/config_builder.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/secret_test_support.hpp"

namespace {

using orvane::testing::error_text;
using orvane::testing::McpMarketSecretTest;
namespace market = orvane::mcp::market;

// Each build looks the plugin up through the engine's pool, so a row stored earlier in the test
// shapes the result, and then hands it to the builder with the typed inputs. The builder writes
// secrets to the store at once but leaves the configuration row to save_persisted_config, so a
// test that needs a stored row saves or inserts one between two builds. A failed lookup and a
// failed build come back in the same result type.
class McpConfigBuilderTest : public McpMarketSecretTest {
 protected:
  market::Text<market::BuiltPersistedConfig> build(const std::string& id, std::map<std::string, std::string> inputs) {
    auto plugin = run(market::find_market_plugin(&engine->pool(), id));
    if (!plugin) return std::unexpected(plugin.error());
    market::McpPluginEnableRequest request{id, std::move(inputs), true};
    return run(market::build_persisted_config(*engine, *secrets, *plugin, request));
  }
};

TEST_F(McpConfigBuilderTest, MovesSecretsToTheStoreAndKeepsReferences) {
  const std::string id = account("mcp:github:api_key");
  // Typed values are trimmed: "  k  " is stored as "k".
  auto built = build("github", {{"api_key", "  k  "}});
  ASSERT_TRUE(built) << built.error();
  const auto& config = built->config;
  // The configuration maps the variable's name to the id of the secret, never to its value.
  EXPECT_EQ(config.env_credential_refs, (std::map<std::string, std::string>{{"GITHUB_PERSONAL_ACCESS_TOKEN", id}}));
  EXPECT_EQ(secrets->get_secret(id).value_or(""), "k");
  EXPECT_EQ(config.command, "github-mcp-server");
  EXPECT_EQ(config.args, std::vector<std::string>{"stdio"});
  EXPECT_EQ(config.status, "draft");
  EXPECT_TRUE(config.auto_connect);
  // The key is left out of the plain inputs too, which would otherwise carry it into the row.
  EXPECT_EQ(config.non_secret_inputs, nlohmann::json::object());
  // Nothing was stored before, so the earlier value is none.
  EXPECT_EQ(built->replaced_secrets, (std::map<std::string, std::optional<std::string>>{{id, std::nullopt}}));
  // Building alone saves no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");

  // Re-enabling without a new secret keeps the stored references; a new
  // value hands back the one it replaced.
  ASSERT_TRUE(run(market::save_persisted_config(engine->writer(), *run(market::find_market_plugin(nullptr, "github")),
                                                config)));
  // A blank value counts as not typed. It passes only because the row saved above holds a
  // reference; without that row the same input is refused as a missing API Key.
  auto again = build("github", {{"api_key", " "}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->config.env_credential_refs, config.env_credential_refs);
  EXPECT_TRUE(again->replaced_secrets.empty());
  auto renewed = build("github", {{"api_key", "k2"}});
  ASSERT_TRUE(renewed);
  // The store already holds "k2" at this point, so this map is where the caller finds "k" if it
  // has to put it back.
  EXPECT_EQ(renewed->replaced_secrets.at(id), "k");
  EXPECT_EQ(secrets->get_secret(id).value_or(""), "k2");
}

TEST_F(McpConfigBuilderTest, FillsArgumentsAndRefusesWhatCannotRun) {
  auto filesystem = build("filesystem", {{"allowed_dir", " /data/docs "}});
  ASSERT_TRUE(filesystem) << filesystem.error();
  // The trimmed folder is appended as the last argument, and the same value is kept among the
  // plain inputs.
  EXPECT_EQ(filesystem->config.args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "/data/docs"}));
  EXPECT_EQ(filesystem->config.non_secret_inputs, (nlohmann::json{{"allowed_dir", "/data/docs"}}));

  account("mcp:postgres:api_key");
  account("mcp:postgres:connection_url");
  struct Case {
    std::string id;
    std::map<std::string, std::string> inputs;
    std::string error;
  };
  // A blank key and an absent one give the same error. The postgres case supplies both values, so
  // it gets past the missing-input check and is refused for needing a secret in its arguments.
  const Case cases[] = {
      {"github", {{"api_key", "   "}}, "缺少必填配置: API Key"},
      {"github", {}, "缺少必填配置: API Key"},
      {"filesystem", {}, "缺少必填配置: 允许访问目录"},
      {"postgres", {{"api_key", "k"}, {"connection_url", "postgres://u:p@h/db"}},
       "Postgres 需要把密钥放进命令参数，当前安全策略不允许这样启用。"},
      {"wecom-bot", {}, "缺少 MCP 启动命令"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(build(c.id, c.inputs)), c.error) << c.id;
  // The refused github builds wrote nothing to the secret store.
  EXPECT_FALSE(secrets->get_secret("mcp:github:api_key"));
}

TEST_F(McpConfigBuilderTest, RemoteEntriesTakeTheCatalogAddressUnlessTyped) {
  auto notion = build("notion", {});
  ASSERT_TRUE(notion) << notion.error();
  // With nothing typed or stored, the catalog's address is written into the inputs, so the row
  // will hold the address in use.
  EXPECT_EQ(notion->config.non_secret_inputs, (nlohmann::json{{"remote_url", "https://mcp.notion.com/mcp"}}));
  EXPECT_FALSE(notion->config.command);
  EXPECT_TRUE(notion->config.args.empty());

  // Column values are pasted in as SQL, so text carries its own single quotes. The address here
  // comes from the stored row, since the build below passes no inputs, and it takes precedence
  // over the catalog's.
  stored_row("notion", {{"transport", "'http'"}, {"non_secret_inputs_json", R"('{"remote_url":"https://mine/mcp"}')"}});
  auto typed = build("notion", {});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->config.non_secret_inputs["remote_url"], "https://mine/mcp");
}

}  // namespace
