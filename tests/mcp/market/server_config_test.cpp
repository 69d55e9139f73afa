// Server configurations built from stored rows: credential lookups in the
// database and the real Secret Service, transports, bearer choice, policies
// and the managed Node runtime.
#include "mcp/market/secret_test_support.hpp"
#include "mcp/market/server_config.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvane::testing::error_text;
using orvane::testing::McpMarketSecretTest;
namespace market = orvane::mcp::market;
namespace mcp = orvane::mcp;

// Turns stored server rows into connection configurations and compares the resulting command,
// environment, headers, token and policy, or the error text. A test seeds secrets with
// credential(), fills in the minimal row from row() and passes it to build(), which runs the
// asynchronous builder to completion over the engine's pool and the real secret store. A secret
// counts only together with its reference row in the database, so the helper writes both. The last
// test leaves rows aside and prepares the Node runtime from a packed bundle.
class McpServerConfigTest : public McpMarketSecretTest {
 protected:
  // A credential row and its secret.
  void credential(const std::string& id, const std::string& value) {
    // Going through account() is what gets the secret deleted in TearDown. A failed ASSERT leaves
    // only this helper, so the reference row is then missing while the calling test carries on.
    ASSERT_TRUE(secrets->set_secret(account(id), value));
    // The id is pasted into the SQL as it stands, so it must not contain a quote. The secret value
    // is not part of the row.
    sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('" + id + "', 'mcp:t', '{}')");
  }
  // Without a node argument the builder gets no managed runtime, so a row whose command is npx is
  // refused.
  market::Text<mcp::McpServerConfig> build(const market::PersistedMcpConfig& config,
                                           std::optional<market::McpNodeRuntime> node = std::nullopt) {
    return run(market::build_server_config_from_persisted(engine->pool(), secrets, config, node,
                                                          harness.runtime().blocking().get_executor()));
  }
  static market::PersistedMcpConfig row(std::string transport, nlohmann::json inputs = nlohmann::json::object()) {
    market::PersistedMcpConfig config;
    // Both names start out equal; a test that depends on the plugin, such as playwright or
    // kingdee, overwrites plugin_id afterwards.
    config.plugin_id = config.server_name = "srv";
    config.transport = std::move(transport);
    config.non_secret_inputs = std::move(inputs);
    return config;
  }
};

TEST_F(McpServerConfigTest, StdioRowsRunOnTheManagedNode) {
  credential("mcp:srv:api_key", "s3cret");
  auto config = row("stdio", {{"cwd", "/work/dir"}});
  config.command = "npx";
  config.args = {"-y", "pkg"};
  config.auto_connect = true;
  config.env_credential_refs = {{"API_KEY", "mcp:srv:api_key"}};
  market::McpNodeRuntime node{"/rt/bin/node", "/rt/lib/npm-cli.js", "/rt/lib/npx-cli.js", {{"NODE_PATH_X", "1"}}};
  auto built = build(config, node);
  ASSERT_TRUE(built) << built.error();
  const auto& stdio = std::get<mcp::StdioTransport>(built->transport);
  EXPECT_EQ(stdio.command, "/rt/bin/node");
  // npx is not run by itself: the managed node becomes the command and npx-cli.js its first
  // argument, so "npx -y pkg" turns into "/rt/bin/node /rt/lib/npx-cli.js -y pkg".
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"/rt/lib/npx-cli.js", "-y", "pkg"}));
  EXPECT_EQ(stdio.cwd, "/work/dir");
  // The environment joins two sources: the secret under the name its reference gives it, and the
  // runtime's own variables.
  EXPECT_EQ(built->env, (mcp::StringMap{{"API_KEY", "s3cret"}, {"NODE_PATH_X", "1"}}));
  EXPECT_EQ(built->name, "srv");
  EXPECT_TRUE(built->auto_connect);
  EXPECT_EQ(built->tool_security_policy, mcp::McpToolSecurityPolicy::AllAsk);

  // A working directory that is not a string is dropped without failing the build. The plugin id
  // is what moves the tool policy from AllAsk to BrowserScoped.
  config.non_secret_inputs["cwd"] = 5;
  config.plugin_id = "playwright";
  built = build(config, node);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(std::get<mcp::StdioTransport>(built->transport).cwd, std::nullopt);
  EXPECT_EQ(built->tool_security_policy, mcp::McpToolSecurityPolicy::BrowserScoped);
  // The same row with no runtime must fail and not fall back to some npx found on the machine.
  EXPECT_EQ(error_text(build(config)), "Orvane 托管 Node runtime 不可用，无法稳定启动 MCP 命令: npx");
}

TEST_F(McpServerConfigTest, RemoteRowsCarryHeadersAndABearer) {
  credential("mcp:srv:header", "h-value");
  credential("mcp:srv:b", "b-value");
  credential("mcp:srv:a", "a-value");
  auto http = row("http", {{"remote_url", "https://remote.example/mcp"}});
  auto bare = build(http);
  ASSERT_TRUE(bare) << bare.error();
  // With no credential references the environment stays unset, which is not the same as an empty
  // map.
  EXPECT_FALSE(bare->env.has_value());
  EXPECT_EQ(std::get<mcp::StreamableHttpTransport>(bare->transport).auth_token, std::nullopt);

  // Only the two-colon prefix marks a header, and it is cut off to give the header name.
  // "HTTP_HEADER:" with one colon is therefore an ordinary variable and stays in env.
  http.env_credential_refs = {
      {"HTTP_HEADER::X-Api-Key", "mcp:srv:header"}, {"HTTP_HEADER:", "mcp:srv:a"}, {"ZED", "mcp:srv:b"}};
  auto built = build(http);
  ASSERT_TRUE(built) << built.error();
  // This refers into built, so it must not be used once built is assigned again for the sse row.
  auto& transport = std::get<mcp::StreamableHttpTransport>(built->transport);
  EXPECT_EQ(transport.url, "https://remote.example/mcp");
  EXPECT_EQ(transport.headers, (mcp::StringMap{{"X-Api-Key", "h-value"}}));
  EXPECT_EQ(built->env, (mcp::StringMap{{"HTTP_HEADER:", "a-value"}, {"ZED", "b-value"}}));
  EXPECT_EQ(transport.auth_token, "a-value");  // first name in ascending order

  // With this entry added the token changes from a-value to b-value; the name also sorts ahead of
  // "HTTP_HEADER:".
  http.env_credential_refs["AUTHORIZATION"] = "mcp:srv:b";
  EXPECT_EQ(std::get<mcp::StreamableHttpTransport>(build(http)->transport).auth_token, "b-value");

  auto sse = row("sse", {{"remote_url", "https://remote.example/sse"}});
  // The header value is the secret exactly as stored, with no Bearer prefix put in front.
  sse.env_credential_refs = {{"HTTP_HEADER::Authorization", "mcp:srv:header"}};
  built = build(sse);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(std::get<mcp::SseTransport>(built->transport).headers, (mcp::StringMap{{"Authorization", "h-value"}}));
}

TEST_F(McpServerConfigTest, RefusesRowsThatCannotConnect) {
  // A secret left in the store without its reference row is not used.
  ASSERT_TRUE(secrets->set_secret(account("mcp:srv:orphan"), "v"));
  auto orphan = row("stdio");
  orphan.command = "npx";
  orphan.env_credential_refs = {{"K", "mcp:srv:orphan"}};
  // The reverse of the orphan: a reference row whose secret was never stored. Its error carries an
  // extra prefix, which tells the two cases apart.
  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('mcp:srv:gone', 'mcp:t', '{}')");
  auto gone = orphan;
  gone.env_credential_refs = {{"K", "mcp:srv:gone"}};
  auto no_command = row("stdio");
  struct Case {
    market::PersistedMcpConfig config;
    std::string error;
  };
  // A remote_url that is not a string counts as missing. Transport names must match exactly, so
  // "HTTP" and "streamable_http" are refused even though they come with an address.
  const Case cases[] = {
      {orphan, "MCP 密钥不存在，请重新填写配置。"},
      {gone, "非法输入: MCP 密钥不存在，请重新填写配置。"},
      {no_command, "缺少 MCP 启动命令"},
      {row("http"), "缺少远程 MCP 地址"},
      {row("sse", {{"remote_url", 1}}), "缺少远程 MCP 地址"},
      {row("HTTP", {{"remote_url", "https://x"}}), "暂不支持 MCP 连接方式: HTTP"},
      {row("streamable_http", {{"remote_url", "https://x"}}), "暂不支持 MCP 连接方式: streamable_http"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(build(c.config)), c.error) << c.config.transport;
}

TEST_F(McpServerConfigTest, KingdeePlainInputsReachTheServer) {
  credential("mcp:kingdee:kingdee_app_secret", "app-secret");
  auto kingdee = row("stdio", {{"kingdee_server_url", "http://erp/k3cloud/"},
                               {"kingdee_acct_id", "A1"},
                               {"kingdee_username", "u"},
                               {"kingdee_app_id", "app"}});
  // This plugin id makes the plain inputs appear in the environment under upper-case names, for
  // example kingdee_acct_id as KINGDEE_ACCT_ID.
  kingdee.plugin_id = "kingdee";
  // An absolute command builds without a managed runtime, unlike npx.
  kingdee.command = "/bin/sh";
  kingdee.env_credential_refs = {{"KINGDEE_APP_SEC", "mcp:kingdee:kingdee_app_secret"}};
  auto built = build(kingdee);
  ASSERT_TRUE(built) << built.error();
  auto env = *built->env;
  // PATH differs from machine to machine, so it is taken out before the exact comparison; erase
  // does nothing if it is absent.
  env.erase("PATH");
  EXPECT_EQ(env, (mcp::StringMap{{"KINGDEE_ACCT_ID", "A1"},
                                 {"KINGDEE_APP_ID", "app"},
                                 {"KINGDEE_APP_SEC", "app-secret"},
                                 {"KINGDEE_SERVER_URL", "http://erp/k3cloud/"},
                                 {"KINGDEE_USERNAME", "u"}}));
}

// The managed runtime from a packed bundle: prepared once, then reused.
TEST_F(McpServerConfigTest, PreparesAndReusesTheManagedNodeRuntime) {
  namespace node_testing = orvane::platform_node_runtime::testing;
  node_testing::TempDir temp;
  node_testing::write_fake_resource(temp.path() / "app" / "platform-node-runtime",
                                    node_testing::tar_gz(node_testing::fake_runtime_entries()));
  orvane::testing::ScopedEnv resource_dir("ORVANE_RESOURCE_DIR", (temp.path() / "app").string());
  orvane::testing::FakeShell shell;
  // Nothing here creates this directory beforehand, so the first preparation starts with no
  // earlier runtime in it.
  shell.data_dir = temp.path() / "data";

  auto first = run(market::prepare_mcp_node_runtime(harness.runtime(), shell));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->npx_cli_path.filename(), "npx-cli.js");
  EXPECT_EQ(first->npx_cli_path.parent_path(), first->npm_cli_path.parent_path());
  EXPECT_TRUE(std::filesystem::exists(first->node_executable));
  auto again = run(market::prepare_mcp_node_runtime(harness.runtime(), shell));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->node_executable, first->node_executable);

  // The runtime is already prepared and the bundle is still in place, yet an empty data directory
  // must make the call fail.
  shell.data_dir.clear();
  EXPECT_EQ(error_text(run(market::prepare_mcp_node_runtime(harness.runtime(), shell))),
            "Platform Node 应用数据目录不可用: no data dir");
}

}  // namespace
