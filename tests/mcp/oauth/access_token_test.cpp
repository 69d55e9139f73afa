// The access token of an authorised plugin and the server configuration of
// an "http" OAuth row, against the loopback OAuth fake: the stored token
// while it has 30 s or more left, one refresh grant below that, discovery
// when the stored metadata is incomplete, and a connection to the protected
// MCP endpoint with the token.
#include "mcp/market/server_config.hpp"
#include "mcp/oauth/oauth_test_support.hpp"
#include "mcp/oauth/status.hpp"
#include "mcp/sdk_client/sdk_client.hpp"

namespace {

using orvane::testing::error_text;
using orvane::ipc::Json;
using orvane::testing::McpOAuthTest;
namespace market = orvane::mcp::market;
namespace oauth_cmd = orvane::mcp::oauth;

// Checks how a usable access token is obtained from a stored authorization, and that an http
// configuration built with it can connect. SetUp performs one complete authorization and keeps the
// resulting token set in issued. Tests then rewrite the stored copy through age_token() to choose
// its remaining life, ask for a token, and count the token requests at the fake server to see
// whether a refresh took place.
class McpOAuthAccessTest : public McpOAuthTest {
 protected:
  void SetUp() override {
    McpOAuthTest::SetUp();
    // This creates both the database row and the stored token set, and the tests need the two
    // together.
    auto answer = authorize(request_for(oauth.mcp_url()));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    issued = token_set();
  }
  // A missing secret reads as JSON null instead of making the parser throw.
  Json token_set() { return Json::parse(secret("mcp-oauth:" + plugin).value_or("null")); }
  // The issued token set again, with `seconds_left` of its 3600 s lifetime at `now`.
  void age_token(std::uint64_t seconds_left, bool keep_refresh = true,
                 std::uint64_t now = oauth_cmd::now_epoch_secs()) {
    // The copy comes from issued and not from the store, so a refresh made earlier in the test
    // does not leak into the next case.
    auto set = issued;
    // The remaining life is set by moving the receipt time back: 30 s left means received 3570 s
    // ago, and 0 s left means 3600 s ago, just expired.
    set["token_received_at"] = now - (3600 - seconds_left);
    if (!keep_refresh) set["token_response"].erase("refresh_token");
    ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, set.dump()));
  }
  orvane::mcp::oauth::Text<std::string> token() {
    return run(oauth_cmd::acquire_access_token(engine->pool(), secrets, plugin,
                                               orvane::mcp::oauth::Network::on(harness.runtime().blocking().get_executor())));
  }
  Json issued;

  // The row has no credential references, so a token in the built configuration can only come from
  // the OAuth credentials.
  market::PersistedMcpConfig row(std::string transport) {
    market::PersistedMcpConfig config;
    config.plugin_id = plugin;
    config.server_name = plugin;
    config.transport = std::move(transport);
    config.non_secret_inputs = {{"remote_url", oauth.mcp_url()}};
    return config;
  }
  market::Text<orvane::mcp::McpServerConfig> server_config(const market::PersistedMcpConfig& config) {
    return run(market::build_server_config_from_persisted(engine->pool(), secrets, config, std::nullopt,
                                                          harness.runtime().blocking().get_executor()));
  }
};

TEST_F(McpOAuthAccessTest, UsesTheStoredTokenUntilThirtySecondsRemain) {
  const std::string stored = issued["token_response"]["access_token"];
  // Exactly 30 s left only holds within one clock second: retry across a tick.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto now = oauth_cmd::now_epoch_secs();
    const auto requests = oauth.token_forms().size();
    age_token(30, true, now);
    auto current = token();
    // If the clock ticked, the token had fewer than 30 s left and may rightly have been refreshed,
    // so the attempt proves nothing and is dropped.
    if (oauth_cmd::now_epoch_secs() != now) continue;
    EXPECT_EQ(current.value_or(""), stored);
    EXPECT_EQ(oauth.token_forms().size(), requests);
    break;
  }

  // Counted after the loop, because a dropped attempt may have added a refresh request of its own.
  const auto exchanges = oauth.token_forms().size();

  // No retry is needed here: a clock tick only takes the remaining life further below 30 s.
  age_token(29);
  const auto before = token_set()["token_received_at"].get<std::uint64_t>();
  auto refreshed = token();
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_NE(*refreshed, stored);
  ASSERT_EQ(oauth.token_forms().size(), exchanges + 1);
  EXPECT_EQ(oauth.token_forms().back().at("grant_type"), "refresh_token");
  EXPECT_EQ(oauth.token_forms().back().at("client_id"), "registered-client");
  auto renewed = token_set();
  EXPECT_EQ(renewed["token_response"]["access_token"], *refreshed);
  EXPECT_GT(renewed["token_received_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(renewed["granted_scopes"], Json({"read", "write"}));
  // The renewed set has to be stored, not just returned: a second call gives the same token and
  // the request count stays at one refresh.
  EXPECT_EQ(token().value_or(""), *refreshed);
  EXPECT_EQ(oauth.token_forms().size(), exchanges + 1);
}

TEST_F(McpOAuthAccessTest, ExpiredTokensAndIncompleteMetadata) {
  // Expired and without a refresh token, the set cannot be renewed, so the user is asked to
  // authorise again.
  age_token(0, false);
  EXPECT_EQ(error_text(token()), "OAuth 授权已失效，请在插件详情里重新授权。");

  // Stored metadata without endpoints: discovery from the row's URL first.
  age_token(0);
  sql("UPDATE mcp_oauth_credentials SET metadata_json = '{}' WHERE plugin_id = '" + plugin + "'");
  auto discovered = token();
  ASSERT_TRUE(discovered) << discovered.error();
  EXPECT_EQ(oauth.token_forms().back().at("grant_type"), "refresh_token");

  // The token was renewed just above and needs no refresh, yet the call fails. Incomplete metadata
  // is thus discovered before the token's age matters, and the registry's address offers no OAuth.
  sql("UPDATE mcp_oauth_credentials SET metadata_json = '{}', authorization_server_url = '" + registry.base_url() +
      "/mcp' WHERE plugin_id = '" + plugin + "'");
  EXPECT_EQ(error_text(token()), "发现 OAuth 授权服务器失败: No authorization support detected");

  // The token set is still in the secret store; without its row it counts as no authorization.
  sql("DELETE FROM mcp_oauth_credentials");
  EXPECT_EQ(error_text(token()), "尚未完成 OAuth 授权，请先在插件详情里点「去授权」。");
}

TEST_F(McpOAuthAccessTest, HttpRowsConnectWithTheTokenAndSseRowsNeverAsk) {
  auto built = server_config(row("http"));
  ASSERT_TRUE(built) << built.error();
  const auto& http = std::get<orvane::mcp::StreamableHttpTransport>(built->transport);
  EXPECT_EQ(http.auth_token, token_set()["token_response"]["access_token"].get<std::string>());
  // The token travels in the transport only and does not bring an environment into being.
  EXPECT_FALSE(built->env.has_value());

  orvane::mcp::sdk_client::SdkClientOptions options;
  options.resolver.blocking = harness.runtime().blocking().get_executor();
  orvane::mcp::sdk_client::SdkMcpClient client(options);
  auto connected = run(client.connect(*built));
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->name, "fake-oauth-mcp");
  auto tools = run(client.list_tools());
  ASSERT_TRUE(tools) << tools.error().display();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(tools->front().name, "whoami");
  (void)run(client.disconnect());
  EXPECT_GT(oauth.authorized_mcp_requests(), 0);

  // Without the token the endpoint refuses.
  auto anonymous = *built;
  // Only the copy loses its token, so the refused connection differs from the successful one in
  // nothing else.
  std::get<orvane::mcp::StreamableHttpTransport>(anonymous.transport).auth_token.reset();
  orvane::mcp::sdk_client::SdkMcpClient refused(options);
  EXPECT_FALSE(run(refused.connect(anonymous)));

  // An unreadable token set fails the http row but not the sse row.
  ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, "x"));
  // The stored text "x" is not JSON. Only the start of the message is compared, since the rest is
  // the parser's own wording.
  EXPECT_TRUE(error_text(server_config(row("http"))).starts_with("获取 OAuth 访问令牌失败: Internal error: 解析 MCP OAuth 凭证失败: "));
  // The broken set is still stored, so success here shows that building an sse row does not depend
  // on it.
  auto sse = server_config(row("sse"));
  ASSERT_TRUE(sse) << sse.error();
  EXPECT_TRUE(std::holds_alternative<orvane::mcp::SseTransport>(sse->transport));
}

}  // namespace
