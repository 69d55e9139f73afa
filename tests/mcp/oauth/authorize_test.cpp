// mcp_oauth_authorize and mcp_oauth_status through the real dispatcher,
// against the loopback OAuth fake, with the Secret Service of the test
// session and a real database file.
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/oauth_test_support.hpp"

namespace {

using orvane::testing::error_text;
using orvane::ipc::Json;
using orvane::testing::McpOAuthTest;
using Consent = orvane::fakes::FakeOAuthServer::Consent;

// Runs the authorize and status commands and checks three sides of each outcome: what reached the
// fake OAuth server, what was left in the database and secret store, and what the caller was told.
// Tests steer the fake by changing its consent, registration, token shape or metadata between
// calls. Its records of registrations, queries and token forms add up over a test, so later checks
// use the last entry or a total. A refusal by the command itself is a plain string, which
// reject_text() unwraps; an answer of another shape is dumped so that the comparison shows it.
std::string reject_text(const orvane::ipc::Answer& answer) {
  EXPECT_FALSE(answer.ok) << answer.value.dump();
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

TEST_F(McpOAuthTest, AuthorizesWithDynamicRegistration) {
  // The spaces around the address must be trimmed, as the resource parameter and the stored row
  // are compared with the bare address below.
  auto answer = authorize(request_for(" " + oauth.mcp_url() + " "));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Comparing the dumped text also fixes the order of the members.
  EXPECT_EQ(answer.value.dump(),
            R"({"pluginId":")" + plugin + R"(","status":"authorized","scopes":["read","write"]})");

  auto registrations = oauth.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  auto visit = settled_visits(1);
  ASSERT_EQ(visit.size(), 1u);
  const auto query = oauth.authorize_queries().at(0);
  // The callback port is not known beforehand, so only the two ends are checked here. The full
  // value is then expected again in the registration and in the code exchange.
  const std::string redirect = query.at("redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/oauth/mcp")) << redirect;
  // The client registers as a public one, with authentication method "none"; the S256 code
  // challenge is what ties the code exchange to this authorization request.
  EXPECT_EQ(registrations[0],
            R"({"client_name":"Orvane","redirect_uris":[")" + redirect +
                R"("],"grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
                R"("response_types":["code"]})");
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("resource"), oauth.mcp_url());
  EXPECT_EQ(query.at("client_id"), "registered-client");
  EXPECT_EQ(query.at("response_type"), "code");
  // No scope parameter is sent at all, so the read and write in the answer are what the server
  // granted.
  EXPECT_FALSE(query.contains("scope"));
  EXPECT_EQ(visit[0].callback_status, 200);
  EXPECT_NE(visit[0].callback_body.find("授权完成"), std::string::npos);

  // Joining five columns lets a single query check them all. In SQL a NULL in one of them would
  // turn the whole text into NULL and fail the comparison.
  EXPECT_EQ(scalar("SELECT credential_id || '|' || has_client_secret || '|' || client_id || '|' || "
                   "authorization_server_url || '|' || granted_scopes_json FROM mcp_oauth_credentials "
                   "WHERE plugin_id = '" + plugin + "'"),
            "mcp-oauth:" + plugin + "|0|registered-client|" + oauth.mcp_url() + R"(|["read","write"])");
  auto metadata = Json::parse(scalar("SELECT metadata_json FROM mcp_oauth_credentials WHERE plugin_id = '" + plugin + "'"));
  EXPECT_EQ(metadata["token_endpoint"], oauth.base_url() + "/token");
  // Indexing a member that does not exist would give null as well; the key list below is what
  // proves that jwks_uri was really written.
  EXPECT_TRUE(metadata["jwks_uri"].is_null());
  // The RFC 8414 names lead, in their order; then the rest of the document.
  auto ordered = nlohmann::ordered_json::parse(
      scalar("SELECT metadata_json FROM mcp_oauth_credentials WHERE plugin_id = '" + plugin + "'"));
  // ordered_json keeps the order in which the text was stored, whereas nlohmann::json would sort
  // the names alphabetically and hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  // This must stop the test when it fails, since the range of eight keys and keys[8] below would
  // otherwise read past the end.
  ASSERT_GE(keys.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
            (std::vector<std::string>{"authorization_endpoint", "token_endpoint", "registration_endpoint", "issuer",
                                      "jwks_uri", "scopes_supported", "response_types_supported",
                                      "code_challenge_methods_supported"}));
  EXPECT_EQ(keys[8], "grant_types_supported");
  // The token set is in the credential store, not in the row.
  auto tokens = Json::parse(secret("mcp-oauth:" + plugin).value_or("null"));
  EXPECT_EQ(tokens["client_id"], "registered-client");
  EXPECT_EQ(tokens["granted_scopes"], Json({"read", "write"}));
  EXPECT_TRUE(tokens["token_received_at"].is_number_unsigned());
  // A public client has no secret, so no entry for one may appear; has_client_secret is 0 in the
  // row to match.
  EXPECT_FALSE(secret("mcp-oauth-secret:" + plugin));
  EXPECT_EQ(status_of(plugin), Json({{"pluginId", plugin}, {"status", "authorized"}, {"scopes", {"read", "write"}}}));

  // The code exchange carried the verifier, the redirect URI and the resource.
  auto form = oauth.token_forms().at(0);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("redirect_uri"), redirect);
  EXPECT_EQ(form.at("resource"), oauth.mcp_url());
  EXPECT_FALSE(form.contains("client_secret"));
}

TEST_F(McpOAuthTest, TypedClientsAndReauthorisation) {
  // A client secret issued at registration is kept beside the token set.
  oauth.set_registration(true, true);
  // A secret typed without a client id is dropped: the one issued at registration is stored and
  // sent instead.
  ASSERT_TRUE(authorize(request_for(oauth.mcp_url(), {{"clientSecret", "ignored"}})).ok);
  EXPECT_EQ(secret("mcp-oauth-secret:" + plugin), "issued-secret");
  EXPECT_EQ(scalar("SELECT has_client_secret FROM mcp_oauth_credentials WHERE plugin_id = '" + plugin + "'"), "1");
  EXPECT_EQ(oauth.token_forms().back().at("client_secret"), "issued-secret");
  // The old date makes it visible whether authorising again keeps the row's creation time.
  sql("UPDATE mcp_oauth_credentials SET created_at = '2000-01-01 00:00:00' WHERE plugin_id = '" + plugin + "'");

  // A typed id is used trimmed, with no registration, and the old secret goes.
  oauth.set_token_shape(3600, std::nullopt);
  // The id " cid " is used as "cid", and the blank secret counts as none. The blank scopes are
  // dropped too, so they do not set off the refusal that a real scope such as "read" would.
  auto answer = authorize(request_for(oauth.mcp_url(), Json{{"clientId", " cid "}, {"clientSecret", " "}, {"scopes", {" ", ""}}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["scopes"], Json::array());
  // Still the one registration from the first authorization, so a typed id skips that step.
  EXPECT_EQ(oauth.registrations().size(), 1u);
  EXPECT_EQ(oauth.authorize_queries().back().at("client_id"), "cid");
  EXPECT_FALSE(secret("mcp-oauth-secret:" + plugin));
  // The client, the secret flag and the scopes are replaced, while created_at keeps the date set
  // above.
  EXPECT_EQ(scalar("SELECT client_id || '|' || has_client_secret || '|' || created_at || '|' || granted_scopes_json "
                   "FROM mcp_oauth_credentials WHERE plugin_id = '" + plugin + "'"),
            "cid|0|2000-01-01 00:00:00|[]");

  // The five-element array form; a typed secret goes with a typed id.
  ASSERT_TRUE(authorize(Json::array({plugin, oauth.mcp_url(), "cid2", " s2 ", nullptr})).ok);
  // The array holds plugin, address, client id, client secret and scopes in that order, and null
  // is accepted for the scopes. The secret " s2 " is stored trimmed.
  EXPECT_EQ(secret("mcp-oauth-secret:" + plugin), "s2");
  EXPECT_EQ(oauth.token_forms().back().at("client_secret"), "s2");
  // Three authorizations of one plugin leave one row, so each later one replaces the details of
  // the one before.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_oauth_credentials"), "1");
}

TEST_F(McpOAuthTest, RefusesBeforeAnyRequest) {
  // The first row asks for oauth but leaves the transport at the helper's default; the second uses
  // http with an API key. Both are refused, because the entry must have http and oauth together.
  stored_row("stdio-entry", {{"auth_type", "'oauth'"}});
  stored_row("http-key", {{"transport", "'http'"}, {"auth_type", "'api_key'"}});
  struct Case {
    Json request;
    std::string message;
  };
  // The order of the checks shows in the second case: with both an unknown plugin and a blank
  // address, the address is reported first. In the last case the empty scope is ignored, but
  // "read" remains and is refused.
  const Case cases[] = {
      {request_for("   "), "请先填写远程 MCP 地址，再发起授权。"},
      {{{"pluginId", "no-such-plugin"}, {"remoteUrl", "   "}}, "请先填写远程 MCP 地址，再发起授权。"},
      {{{"pluginId", "no-such-plugin"}, {"remoteUrl", oauth.mcp_url()}}, "MCP 插件不存在: no-such-plugin"},
      {{{"pluginId", "stdio-entry"}, {"remoteUrl", oauth.mcp_url()}}, "该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。"},
      {{{"pluginId", "http-key"}, {"remoteUrl", oauth.mcp_url()}}, "该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。"},
      {{{"pluginId", "microsoft-learn"}, {"remoteUrl", "https://learn.microsoft.com/api/mcp"}},
       "该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。"},
      {{{"pluginId", "notion"}, {"remoteUrl", "https://MCP.notion.com/mcp/"}}, "OAuth 地址与官方插件目录不一致，已拒绝授权。"},
      {request_for(oauth.mcp_url(), {{"scopes", {"", "read"}}}),
       "当前插件目录没有声明机器可验证的 OAuth scope，已拒绝调用方自行扩大授权范围。"},
  };
  for (const auto& c : cases) EXPECT_EQ(reject_text(authorize(c.request)), c.message) << c.request.dump();
  // A refused request must leave no trace outside: no browser visit and no query at the
  // authorization endpoint.
  EXPECT_TRUE(visits().empty());
  EXPECT_TRUE(oauth.authorize_queries().empty());

  // A request that cannot be read is refused before the command runs, as
  // the dispatcher refuses unreadable arguments.
  for (const Json& unreadable : {Json::array({plugin, oauth.mcp_url()}), Json{{"remoteUrl", oauth.mcp_url()}}}) {
    // One argument is an array of two elements instead of five, the other an object without
    // pluginId.
    auto refused = authorize(unreadable);
    EXPECT_FALSE(refused.ok);
    // These refusals are structured objects, unlike the plain strings the command itself gives, so
    // reject_text() is not used.
    EXPECT_TRUE(refused.value.is_object()) << refused.value.dump();
  }
  EXPECT_TRUE(oauth.authorize_queries().empty());
}

TEST_F(McpOAuthTest, ComparesTheUrlWithTheCatalog) {
  // The check needs only the entry and the address, so the entry is filled in by hand and never
  // stored.
  orvane::mcp::market::McpMarketPlugin entry;
  entry.transport = "http";
  entry.auth_type = "oauth";
  entry.remote_url = "https://mcp.example.com/mcp/";
  namespace oauth_cmd = orvane::mcp::oauth;
  // Trailing slashes do not count on either side, however many there are: one in the catalog
  // matches none or three in the request.
  for (const char* same : {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp///"})
    EXPECT_TRUE(oauth_cmd::validate_oauth_catalog_target(entry, same)) << same;
  entry.remote_url = "https://mcp.example.com/mcp";
  EXPECT_TRUE(oauth_cmd::validate_oauth_catalog_target(entry, "https://mcp.example.com/mcp/"));
  // Apart from trailing slashes the text must match exactly. A host in other letter case, a longer
  // path and http in place of https are each a mismatch.
  for (const char* other : {"https://MCP.example.com/mcp", "https://mcp.example.com/mcp2", "http://mcp.example.com/mcp"})
    EXPECT_EQ(error_text(oauth_cmd::validate_oauth_catalog_target(entry, other)),
              "OAuth 地址与官方插件目录不一致，已拒绝授权。")
        << other;
  // An entry without an address of its own has nothing to compare with, so the requested one
  // passes.
  entry.remote_url.reset();
  EXPECT_TRUE(oauth_cmd::validate_oauth_catalog_target(entry, "https://anything.example/x"));
}

TEST_F(McpOAuthTest, ProviderAnswersAndServerFailures) {
  // Denied before any authorization: nothing written, status none.
  oauth.set_consent(Consent::Deny);
  auto denied = authorize(request_for(oauth.mcp_url()));
  // Denying consent is a normal outcome and not an error: the command succeeds and reports the
  // status that now holds.
  ASSERT_TRUE(denied.ok) << denied.value.dump();
  EXPECT_EQ(denied.value.dump(), R"({"pluginId":")" + plugin + R"(","status":"none","scopes":[]})");
  EXPECT_NE(settled_visits(1).at(0).callback_body.find("已取消授权"), std::string::npos);
  EXPECT_FALSE(secret("mcp-oauth:" + plugin));

  // Denied after an authorization: the earlier one stays.
  oauth.set_consent(Consent::Grant);
  ASSERT_TRUE(authorize(request_for(oauth.mcp_url())).ok);
  // Kept to show that a later denial leaves the stored set exactly as it was.
  const auto tokens = secret("mcp-oauth:" + plugin);
  oauth.set_consent(Consent::Deny);
  EXPECT_EQ(authorize(request_for(oauth.mcp_url())).value["status"], "authorized");
  EXPECT_EQ(secret("mcp-oauth:" + plugin), tokens);

  // Unlike a denial, another error from the provider makes the command fail, with the error code
  // in the message.
  oauth.set_consent(Consent::InvalidScope);
  EXPECT_EQ(reject_text(authorize(request_for(oauth.mcp_url()))), "授权失败: invalid_scope");

  // Consent is granted again so that the failure below can come only from registration. The
  // request carries no client id, which makes registration necessary.
  oauth.set_consent(Consent::Grant);
  oauth.set_registration(false);
  EXPECT_EQ(reject_text(authorize(request_for(oauth.mcp_url()))),
            "该授权服务器不支持自动注册，请在配置里手填 client_id（Registration failed: Dynamic client registration not supported）。");

  EXPECT_EQ(reject_text(authorize(request_for(registry.base_url() + "/mcp"))),
            "该地址未发现 OAuth 授权服务器（No authorization support detected）。请确认这是支持 OAuth 的远程 MCP。");
  // A result of 0 from rfind means the message begins with this text; the rest is the URL parser's
  // own.
  EXPECT_EQ(reject_text(authorize(request_for("ftp://example.com/mcp"))).rfind("初始化 OAuth 失败: URL parse error: ", 0), 0u);
}

TEST_F(McpOAuthTest, RemoteMetadataCannotLeaveThePolicy) {
  // Endpoints on a private address, or in clear text to a public one, are
  // never contacted nor opened.
  oauth.patch_metadata({{"token_endpoint", "http://10.0.0.1/token"}});
  auto answer = authorize(request_for(oauth.mcp_url(), {{"clientId", "cid"}}));
  EXPECT_EQ(reject_text(answer), "OAuth 换取令牌失败: OAuth token exchange failed: 业务校验失败: remote MCP DNS resolved to "
                                 "an unsafe or mixed address set");
  EXPECT_FALSE(secret("mcp-oauth:" + plugin));

  // The token endpoint points at the fake again, so the private registration endpoint is the only
  // bad address. The request below has no client id and must therefore use it.
  oauth.patch_metadata({{"token_endpoint", oauth.base_url() + "/token"}, {"registration_endpoint", "https://10.1.2.3/register"}});
  EXPECT_NE(reject_text(authorize(request_for(oauth.mcp_url()))).find("Registration failed: HTTP request error: "),
            std::string::npos);

  // The visits so far are the baseline; the next attempt must not add to them.
  const auto visited = settled_visits(1).size();
  oauth.patch_metadata({{"authorization_endpoint", "javascript:alert(1)"}});
  // A typed id is needed here, because registration would stop at its private address before the
  // browser step is reached.
  auto opened = reject_text(authorize(request_for(oauth.mcp_url(), {{"clientId", "cid"}})));
  EXPECT_TRUE(opened.starts_with("无法打开系统浏览器: ")) << opened;
  EXPECT_EQ(visits().size(), visited);
  // The shell's list of tried addresses has not grown either, so the javascript address was not
  // even handed over for opening.
  EXPECT_EQ(harness.shell.tried_urls.size(), visited);
}

TEST_F(McpOAuthTest, StatusFollowsTheRowAndTheTokenSet) {
  EXPECT_EQ(status_of(plugin), Json({{"pluginId", plugin}, {"status", "none"}, {"scopes", Json::array()}}));
  // A token set without a database row still reads as none: the row decides whether an
  // authorization exists.
  ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, R"({"client_id":"c","token_response":{"access_token":"a"},"granted_scopes":[],"token_received_at":null})"));
  EXPECT_EQ(status_of(plugin)["status"], "none");

  sql("INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json, "
      "credential_id) VALUES ('" + plugin + "', 'https://x', 'c', '[\"s1\"]', 'mcp-oauth:" + plugin + "')");
  // Now the row is there without its token set. That calls for a new authorization, and the scopes
  // are still reported from the row.
  ASSERT_TRUE(secrets->delete_secret("mcp-oauth:" + plugin));
  EXPECT_EQ(status_of(plugin), Json({{"pluginId", plugin}, {"status", "expired_needs_reauth"}, {"scopes", {"s1"}}}));

  const auto now = orvane::mcp::oauth::now_epoch_secs();
  struct Case {
    Json response;
    Json received_at;
    std::string status;
  };
  // Expiry is receipt time plus expires_in, and reaching it counts as expired: now - 3600 + 3600
  // is now. A refresh token keeps the status authorized all the same. Received 3500 s ago, the
  // token has 100 s left, ample time for the test. With no expires_in or no receipt time the age
  // cannot be judged and the token counts as valid. A response that is null or lacks access_token
  // needs a new authorization.
  const Case cases[] = {
      {{{"access_token", "a"}, {"expires_in", 3600}}, now - 3600, "expired_needs_reauth"},
      {{{"access_token", "a"}, {"expires_in", 3600}, {"refresh_token", "r"}}, now - 3600, "authorized"},
      {{{"access_token", "a"}, {"expires_in", 3600}}, now - 3500, "authorized"},
      {{{"access_token", "a"}}, 1, "authorized"},
      {{{"access_token", "a"}, {"expires_in", 1}}, nullptr, "authorized"},
      {{{"token_type", "Bearer"}}, now, "expired_needs_reauth"},
      {nullptr, now, "expired_needs_reauth"},
  };
  for (const auto& c : cases) {
    Json set = {{"client_id", "c"}, {"token_response", c.response}, {"granted_scopes", Json::array()},
                {"token_received_at", c.received_at}};
    ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, set.dump()));
    EXPECT_EQ(status_of(plugin)["status"], c.status) << set.dump();
  }

  // Scopes stored as an object instead of an array read as an empty list and do not make the
  // status fail.
  sql("UPDATE mcp_oauth_credentials SET granted_scopes_json = '{\"a\":1}' WHERE plugin_id = '" + plugin + "'");
  EXPECT_EQ(status_of(plugin)["scopes"], Json::array());
  // A token set that cannot be parsed is reported as an error, not passed off as an expired
  // authorization.
  ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, "x"));
  auto broken = call("mcp_oauth_status", {{"pluginId", plugin}});
  EXPECT_TRUE(reject_text(broken).starts_with("读取 OAuth 凭证失败: Internal error: 解析 MCP OAuth 凭证失败: "));

  // An id holding a NUL is refused as an argument and never echoed back.
  auto nul = call("mcp_oauth_status", {{"pluginId", plugin + std::string("\0tail", 5)}});
  // The explicit length 5 keeps the bytes after the NUL; without it the literal would end at once
  // and the id would be the plain plugin id.
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.value.value("code", ""), "OVX-FILE-4003") << nul.value.dump();
  EXPECT_EQ(nul.value.dump().find("tail"), std::string::npos) << nul.value.dump();
}

}  // namespace

namespace {

TEST(StoredCredentialsJsonTest, TheFourMembersAreWrittenInOrderAbsentOnesAsNull) {
  namespace oauth = orvane::mcp::oauth;
  // The token response and the receipt time are optional and become null when absent, while an
  // empty scope list stays an empty array.
  EXPECT_EQ(oauth::to_json(oauth::StoredCredentials{"c", std::nullopt, {}, std::nullopt}).dump(),
            R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null})");
  // The outer members keep a fixed order that is not alphabetical. The token response is a
  // nlohmann::json object, which sorts its names, so "z" is given first but written after
  // "access_token".
  EXPECT_EQ(oauth::to_json(oauth::StoredCredentials{"c", nlohmann::json{{"z", 1}, {"access_token", "a"}}, {"read", "write"}, 7})
                .dump(),
            R"({"client_id":"c","token_response":{"access_token":"a","z":1},"granted_scopes":["read","write"],)"
            R"("token_received_at":7})");
}

}  // namespace
