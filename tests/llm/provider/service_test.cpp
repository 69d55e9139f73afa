// The provider service over a real database file: accounts and their secrets
// kept in step, the default and session routes, route resolution and the
// agent credential in an account's secret.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/provider/provider_test_support.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane::llm::provider;
using orvane::llm::provider::testing::ProviderFixture;
using nlohmann::json;

// Calls LlmProviderService through f.run and then looks beneath its answers: f.scalar reads the
// database and f.secret_of reads the credential store. An account is spread over these two stores,
// so many tests make one of them refuse, by an SQL trigger or a failure flag, and check that the
// other still matches. The route tests build on this, because a Byok route is accepted only while
// its account is verified, enabled and of the same provider. This text is the shared refusal for
// those three conditions.
constexpr const char* kUnusable = "非法输入: BYOK 账号未验证、已停用或与 Provider 不匹配";

class ProviderServiceTest : public ::testing::Test {
 protected:
  // The blanks around the display name are deliberate: the first test expects them trimmed.
  // Leaving out the id asks for a new account, and leaving out the secrets keeps what is stored.
  UpsertProviderAccountRequest openai(std::optional<std::string> id, StringMap secrets = {}) {
    return {std::move(id), "openai", "  My OpenAI  ", "api_key", {}, std::move(secrets), true};
  }
  // The defaults suit the accounts that verified_account makes, so a test names only the part it
  // varies.
  ModelRoute byok(std::string account, std::string provider = "openai", std::string model = "gpt-4.1") {
    return {LlmAccessMode::Byok, std::move(provider), std::move(account), std::move(model)};
  }
  // Maps success to an empty string, so one comparison covers both outcomes and a mismatch prints
  // the error text.
  template <typename T>
  std::string error_of(const orvane::Result<T>& r) {
    return r ? "" : r.error().display();
  }

  // The declaration order matters: f is built from rt, and service refers to an object that f
  // holds.
  orvane::runtime::Runtime rt{2, 1};
  ProviderFixture f{rt};
  LlmProviderService& service = *f.service;
};

TEST_F(ProviderServiceTest, SecretsLiveInTheCredentialStoreOnly) {
  auto saved = f.run(service.upsert_account(openai(std::nullopt)));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_TRUE(orvane::util::is_uuid_v4(saved->id));
  EXPECT_EQ(saved->display_name, "My OpenAI");
  EXPECT_EQ(saved->verification_status, "unverified");
  EXPECT_FALSE(saved->has_secret);
  // Saving without values must not touch the credential store at all, not even to write an empty
  // document.
  EXPECT_EQ(f.credentials->sets, 0);
  EXPECT_FALSE(f.secret_of(saved->id));

  std::string id = saved->id;
  ASSERT_TRUE(f.run(service.upsert_account(openai(id, {{"apiKey", "sk-first"}}))));
  EXPECT_EQ(f.secret_of(id), R"({"version":1,"values":{"apiKey":"sk-first"}})");
  EXPECT_EQ(f.scalar("SELECT secret_ref FROM llm_provider_accounts WHERE id = '" + id + "'"),
            "provider-account:" + id);
  // Looks for the key's prefix in the config column, which would catch a secret saved along with
  // the ordinary settings.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts WHERE non_secret_config_json LIKE '%sk-%'"), "0");

  // A save without values keeps the secret; new values replace it whole.
  f.exec("UPDATE llm_provider_accounts SET verification_status = 'failed', last_tested_at = '2026-01-01 00:00:00',"
         " last_test_error_code = 'E' WHERE id = '" + id + "'");
  // The row was just made to look tested and failed. Saving resets the status to "unverified" and
  // drops the error code, but the time of the last test stays.
  auto kept = f.run(service.upsert_account(openai(id)));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_secret);
  EXPECT_EQ(kept->verification_status, "unverified");
  EXPECT_EQ(kept->last_tested_at, "2026-01-01 00:00:00");
  EXPECT_FALSE(kept->last_test_error_code);
  // Adds a credential beside the values. Saving {"other": "x"} must then remove both the
  // credential and the old apiKey, which shows that the document is replaced and not merged.
  f.credentials->put(kSecretService, secret_ref_for(id),
                     R"({"version":1,"credential":{"type":"oauth"},"values":{"apiKey":"sk-first"}})");
  ASSERT_TRUE(f.run(service.upsert_account(openai(id, {{"other", "x"}}))));
  EXPECT_EQ(f.secret_of(id), R"({"version":1,"values":{"other":"x"}})");

  auto listed = f.run(service.list_accounts());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(to_json(listed->front()).dump().find("sk-"), std::string::npos);
}

// has_secret follows the stored document, not the mere existence of an item. The document needs a
// version and either values or a credential, so {"version":1} and a document without a version
// both count as no secret. A failing read also gives false, while get_account itself still
// succeeds.
TEST_F(ProviderServiceTest, SecretPresenceNeedsAReadableDocumentWithContent) {
  struct Case {
    const char* stored;  // nullptr: no item
    bool fail_read;
    bool has_secret;
  };
  const Case kCases[] = {{nullptr, false, false},
                         {R"({"version":1})", false, false},
                         {R"({"version":1,"credential":{"type":"api_key"}})", false, true},
                         {R"({"values":{"apiKey":"k"}})", false, false},
                         {R"({"version":1,"values":{"apiKey":"k"}})", true, false},
                         {R"({"version":1,"values":{"apiKey":"k"}})", false, true}};
  ASSERT_TRUE(f.run(service.upsert_account(openai("a"))));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "<none>");
    // Deleting removes the row and its secret, so the document of one case cannot carry over into
    // the next.
    f.run(service.delete_account("a"));
    ASSERT_TRUE(f.run(service.upsert_account(openai("a"))));
    if (c.stored) f.credentials->put(kSecretService, secret_ref_for("a"), c.stored);
    f.credentials->fail_get = c.fail_read;
    auto account = f.run(service.get_account("a"));
    // Cleared before the assertions, so that the following cases start with a working store.
    f.credentials->fail_get = false;
    ASSERT_TRUE(account);
    EXPECT_EQ(account->has_secret, c.has_secret);
  }
}

// The credential store does not take part in the database transaction, so a refused row write has
// to be undone there by hand. For a new account that means no item is left; for an existing one
// the earlier document returns, here "sk-old" and not "sk-replacement".
TEST_F(ProviderServiceTest, AFailedRowWritePutsTheEarlierSecretBack) {
  f.exec("CREATE TRIGGER refuse_accounts BEFORE INSERT ON llm_provider_accounts "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto created = f.run(service.upsert_account(openai("new", {{"apiKey", "sk-new"}})));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), orvane::OrvaneError::Kind::Storage);
  EXPECT_FALSE(f.secret_of("new"));
  f.exec("DROP TRIGGER refuse_accounts");

  ASSERT_TRUE(f.run(service.upsert_account(openai("old", {{"apiKey", "sk-old"}}))));
  auto before = f.secret_of("old");
  f.exec("CREATE TRIGGER refuse_updates BEFORE UPDATE ON llm_provider_accounts "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(f.run(service.upsert_account(openai("old", {{"apiKey", "sk-replacement"}}))));
  EXPECT_EQ(f.secret_of("old"), before);

  // A secret that cannot be stored leaves the database alone.
  f.credentials->fail_set = true;
  // The credential store's own error text must reach the caller unchanged, and no row may appear
  // for an account whose secret was not saved.
  auto refused = f.run(service.upsert_account(openai("other", {{"apiKey", "k"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "内部错误: 写入 LLM 系统密钥库失败: injected write failure");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts WHERE id = 'other'"), "0");
}

TEST_F(ProviderServiceTest, DeleteRemovesTheSecretFirstAndKeepsTheRowWhenThatFails) {
  ASSERT_TRUE(f.run(service.upsert_account(openai("a", {{"apiKey", "sk-a"}}))));
  f.credentials->fail_remove = true;
  auto refused = f.run(service.delete_account("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "内部错误: 删除 LLM 系统密钥库凭证失败: injected delete failure");
  // The row must survive a failed removal, or a secret would be left behind with no account
  // pointing to it.
  EXPECT_TRUE(f.run(service.get_account("a")));
  EXPECT_TRUE(f.secret_of("a"));
  f.credentials->fail_remove = false;

  // Now the second step fails: the secret has already been removed when the trigger refuses the
  // row, so the service must put it back.
  f.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON llm_provider_accounts "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(f.run(service.delete_account("a")));
  EXPECT_TRUE(f.secret_of("a"));
  f.exec("DROP TRIGGER refuse_delete");

  ASSERT_TRUE(f.run(service.delete_account("a")));
  EXPECT_FALSE(f.secret_of("a"));
  // Deleting an unknown account is an error, unlike removing an absent secret from the store,
  // which succeeds.
  EXPECT_EQ(error_of(f.run(service.delete_account("a"))), "非法输入: LLM Provider 账号不存在");
}

TEST_F(ProviderServiceTest, SignInAccountsComeOnlyFromTheSignInFlowAndStayWhatTheyAre) {
  // The page's save makes no sign-in account, whatever id it names.
  UpsertProviderAccountRequest signin{std::nullopt, "amazon-bedrock", "Bedrock", "oauth", {{"piOfficial", "true"}}, {}, true};
  // Without an id the save would create a row, and with an unknown id it would create one under
  // that id. Both must be refused.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("acct-x")}) {
    signin.id = id;
    auto refused = f.run(service.upsert_account(signin));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "非法输入: Provider 登录账号只能由 Provider 登录创建");
  }
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "0");
  // A provider id with a blank and the kind "password" are each refused before a row is written.
  EXPECT_FALSE(f.run(service.create_signin_account("amazon bedrock", "Bedrock", "oauth")));
  EXPECT_FALSE(f.run(service.create_signin_account("amazon-bedrock", "Bedrock", "password")));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "0");

  auto made = f.run(service.create_signin_account("amazon-bedrock", "Bedrock", "oauth"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_FALSE(made->has_secret);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "1");

  // Once the account exists, the same request is accepted under its id, so it can be switched off.
  // Changing auth_kind is still refused, because the kind is fixed when the account is created.
  signin.id = made->id;
  signin.enabled = false;
  auto resaved = f.run(service.upsert_account(signin));
  ASSERT_TRUE(resaved) << resaved.error().display();
  EXPECT_FALSE(resaved->enabled);
  signin.auth_kind = "api_key";
  EXPECT_FALSE(f.run(service.upsert_account(signin)));

  // The page cannot turn a catalog account into a sign-in one.
  ASSERT_TRUE(f.run(service.upsert_account(openai("plain"))));
  // Names an existing ordinary account. The id alone must not be enough to pass, and the row has
  // to keep its provider.
  UpsertProviderAccountRequest takeover{"plain", "amazon-bedrock", "X", "oauth", {{"piOfficial", "true"}}, {}, true};
  auto refused = f.run(service.upsert_account(takeover));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "非法输入: Provider 登录账号只能由 Provider 登录创建");
  EXPECT_EQ(f.scalar("SELECT provider_id FROM llm_provider_accounts WHERE id = 'plain'"), "openai");
}

// Prepares one account for each state that matters: "good" is verified and enabled, "fresh" was
// saved but never verified, and "off" was verified and then disabled.
TEST_F(ProviderServiceTest, RoutesMustBeActivatable) {
  f.verified_account("good");
  ASSERT_TRUE(f.run(service.upsert_account(openai("fresh"))));
  f.verified_account("off");
  f.exec("UPDATE llm_provider_accounts SET enabled = 0 WHERE id = 'off'");

  struct Case {
    const char* name;
    ModelRoute route;
    const char* error;  // empty: accepted
  };
  // A managed route needs the provider "orvane" and no account, while a Byok route needs an
  // account that exists. A model of blanks alone is refused, but an accepted model is stored as
  // given: " gpt-4.1 " keeps its blanks.
  const Case kCases[] = {
      {"verified byok", byok("good"), ""},
      {"model with blanks kept", byok("good", "openai", " gpt-4.1 "), ""},
      {"managed", ModelRoute::managed("deepseek-v4-flash"), ""},
      {"unverified", byok("fresh"), kUnusable},
      {"disabled", byok("off"), kUnusable},
      {"another provider", byok("good", "anthropic"), kUnusable},
      {"blank model", byok("good", "openai", " \t"), "非法输入: 模型 ID 不能为空"},
      {"managed for openai", {LlmAccessMode::Managed, "openai", std::nullopt, "m"}, "非法输入: Orvane 套餐路由无效"},
      {"managed with account", {LlmAccessMode::Managed, "orvane", "good", "m"}, "非法输入: Orvane 套餐路由无效"},
      {"byok without account", {LlmAccessMode::Byok, "openai", std::nullopt, "m"}, "非法输入: BYOK 路由缺少账号"},
      {"unknown account", byok("nope"), "非法输入: LLM Provider 账号不存在"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(f.run(service.set_default_route(c.route))), c.error);
    // Accepted routes are read back, since a success alone would not show that the route was
    // stored unaltered. The result is tested first and then the optional inside it.
    if (!*c.error) {
      auto stored = f.run(service.get_default_route());
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ(**stored, c.route);
    }
  }
}

// Saving an account makes it unverified, and an unverified account may not serve as the default.
// The service therefore clears the default route on a save, even when nothing in the account has
// changed.
TEST_F(ProviderServiceTest, SavingOrDeletingTheDefaultRoutesAccountClearsIt) {
  auto none = f.run(service.get_default_route());
  // Having no default route is a success with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  f.verified_account("a");
  ASSERT_TRUE(f.run(service.set_default_route(byok("a"))));
  ASSERT_TRUE(f.run(service.upsert_account(openai("a"))));
  EXPECT_FALSE(*f.run(service.get_default_route()));

  f.verified_account("a");
  // With "b" as the default, saving "a" must leave the route alone. Only a change to the route's
  // own account clears it.
  f.verified_account("b");
  ASSERT_TRUE(f.run(service.set_default_route(byok("b"))));
  ASSERT_TRUE(f.run(service.upsert_account(openai("a"))));
  EXPECT_TRUE(*f.run(service.get_default_route()));
  ASSERT_TRUE(f.run(service.delete_account("b")));
  EXPECT_FALSE(*f.run(service.get_default_route()));

  ASSERT_TRUE(f.run(service.set_default_route(ModelRoute::managed("m"))));
  ASSERT_TRUE(f.run(service.set_default_route(std::nullopt)));
  // coalesce yields the first column that is not null, so the answer is 'all null' only if all
  // four are empty. A managed route was set just before, so that there was something to clear.
  EXPECT_EQ(f.scalar("SELECT coalesce(access_mode, provider_id, account_id, model_id, 'all null') "
                     "FROM llm_preferences"),
            "all null");
}

// Follows one session from no route to a pinned one. The failed first attempt must leave the
// session's columns empty, so that a default chosen later can still be pinned.
TEST_F(ProviderServiceTest, MetadataResolutionPinsTheDefaultRouteOnASession) {
  f.exec("INSERT INTO chat_sessions (id) VALUES ('s1')");
  auto unconfigured = f.run(service.resolve_route_for_metadata(StringMap{{"session_id", "s1"}}));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().display(), "LLM 网关错误: 尚未配置模型服务");
  EXPECT_EQ(f.scalar("SELECT coalesce(llm_access_mode, 'none') FROM chat_sessions"), "none");

  f.verified_account("a");
  ASSERT_TRUE(f.run(service.set_default_route(byok("a"))));
  // All three resolve to the default without pinning it: no metadata, the key spelled "sessionId"
  // instead of "session_id", and a session that does not exist.
  for (auto metadata : {std::optional<StringMap>{}, std::optional<StringMap>(StringMap{{"sessionId", "s1"}}),
                        std::optional<StringMap>(StringMap{{"session_id", "missing"}})}) {
    auto route = f.run(service.resolve_route_for_metadata(metadata));
    ASSERT_TRUE(route);
    EXPECT_EQ(*route, byok("a"));
  }
  EXPECT_EQ(f.scalar("SELECT coalesce(llm_access_mode, 'none') FROM chat_sessions"), "none");

  auto pinned = f.run(service.resolve_route_for_metadata(StringMap{{"session_id", "s1"}}));
  ASSERT_TRUE(pinned);
  // Joins the four columns: "byok", "openai", "a" and "gpt-4.1". In SQL a null operand makes the
  // whole result null, so a column left unset would show as well.
  EXPECT_EQ(f.scalar("SELECT llm_access_mode || llm_provider_id || llm_account_id || llm_model FROM chat_sessions"),
            "byokopenaiagpt-4.1");

  // The session keeps its route when the default changes.
  ASSERT_TRUE(f.run(service.set_default_route(ModelRoute::managed("m"))));
  EXPECT_EQ(*f.run(service.resolve_route_for_metadata(StringMap{{"session_id", "s1"}})), byok("a"));

  // A stored route whose account went away is refused, not replaced.
  ASSERT_TRUE(f.run(service.delete_account("a")));
  // The error is the one for a Byok route without an account, not the one for an unknown id.
  // Falling back to the managed default here would switch the session's model service silently.
  auto orphaned = f.run(service.resolve_route_for_metadata(StringMap{{"session_id", "s1"}}));
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().display(), "非法输入: BYOK 路由缺少账号");
}

TEST_F(ProviderServiceTest, ADefaultRouteThatNoLongerPassesIsNotPinned) {
  f.exec("INSERT INTO chat_sessions (id) VALUES ('s1')");
  f.verified_account("a");
  ASSERT_TRUE(f.run(service.set_default_route(byok("a"))));
  f.exec("UPDATE llm_provider_accounts SET enabled = 0");
  // With no route given, the stored default is returned without a check, even though its account
  // is now disabled. A route passed in explicitly is checked, and so is a default that is about to
  // be pinned on a session.
  EXPECT_TRUE(f.run(service.resolve_route(std::nullopt)));
  EXPECT_EQ(error_of(f.run(service.resolve_route(byok("a")))), kUnusable);
  auto refused = f.run(service.resolve_route_for_metadata(StringMap{{"session_id", "s1"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kUnusable);
  EXPECT_EQ(f.scalar("SELECT coalesce(llm_access_mode, 'none') FROM chat_sessions"), "none");
}

TEST_F(ProviderServiceTest, OwnedSessionRoutesTouchOnlyTheOwnersSessions) {
  f.exec("INSERT INTO chat_sessions (id, owner_user_id) VALUES ('mine', 'u1'), ('theirs', 'u2'), ('loose', NULL)");
  f.sign_in("u1");
  auto route = ModelRoute::managed("m");
  // All four calls succeed, including those that change nothing, so the query below is what tells
  // which session was updated.
  for (const char* id : {"mine", "theirs", "loose", "missing"})
    ASSERT_TRUE(f.run(service.update_owned_session_route(id, route))) << id;
  EXPECT_EQ(f.scalar("SELECT group_concat(id) FROM chat_sessions WHERE llm_model = 'm'"), "mine");

  // Removing the user id from the record signs the user out. From then on only sessions without an
  // owner can be updated.
  auto record = f.config->get();
  record.user_id.reset();
  ASSERT_TRUE(f.run(f.config->update(record)));
  ASSERT_TRUE(f.run(service.update_owned_session_route("loose", route)));
  ASSERT_TRUE(f.run(service.update_owned_session_route("theirs", route)));
  // "mine" still has the model from the signed-in part, so "loose" is the only addition and
  // "theirs" must be absent. The inner query sorts because group_concat promises no order of its
  // own.
  EXPECT_EQ(f.scalar("SELECT group_concat(id) FROM (SELECT id FROM chat_sessions WHERE llm_model = 'm' ORDER BY id)"),
            "loose,mine");
}

// The agent uses its own provider ids: the account's "gemini" is "google" here, and
// "bedrock_sigv4" is "amazon-bedrock". The service translates the account's provider and compares
// it with the id in the call.
TEST_F(ProviderServiceTest, AgentCredentialsStayOnTheirAccountsRoute) {
  ASSERT_TRUE(f.run(service.upsert_account({"g", "gemini", "G", "api_key", {}, {{"apiKey", "k"}}, true})));
  auto read = f.run(service.read_pi_credential("google", "g"));
  ASSERT_TRUE(read && *read);
  // No credential has been written yet, so this one is derived from the apiKey among the account's
  // values.
  EXPECT_EQ(**read, (json{{"type", "api_key"}, {"key", "k"}}));

  // The account's own provider name is not accepted in place of the agent's, and the refusal is a
  // security violation rather than invalid input.
  auto mismatch = f.run(service.read_pi_credential("gemini", "g"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), orvane::OrvaneError::Kind::SecurityViolation);
  EXPECT_EQ(error_of(f.run(service.write_pi_credential("openai", "g", json{{"type", "api_key"}}))),
            "安全沙箱违规: LLM Provider 凭证写入路由不匹配");
  // The provider matches this time, so it is the check of the credential's type that refuses.
  EXPECT_EQ(error_of(f.run(service.write_pi_credential("google", "g", json{{"type", "x"}}))),
            "非法输入: Pi Provider 凭证类型无效");

  json oauth = {{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", 5}};
  ASSERT_TRUE(f.run(service.write_pi_credential("google", "g", oauth)));
  EXPECT_EQ(**f.run(service.read_pi_credential("google", "g")), oauth);
  // The credential is kept beside the values in one document, and once present it is returned
  // instead of the one derived from apiKey. Writing or deleting it must leave the values intact.
  EXPECT_EQ(f.secret_of("g"), R"({"version":1,"credential":)" + oauth.dump() + R"(,"values":{"apiKey":"k"}})");
  ASSERT_TRUE(f.run(service.delete_pi_credential("google", "g")));
  EXPECT_EQ(f.secret_of("g"), R"({"version":1,"values":{"apiKey":"k"}})");

  // Environment-kind accounts answer their variables even without a secret.
  ASSERT_TRUE(f.run(service.upsert_account(
      {"b", "bedrock_sigv4", "B", "aws_default_chain", {{"region", "eu-west-1"}}, {}, true})));
  auto bedrock = f.run(service.read_pi_credential("amazon-bedrock", "b"));
  ASSERT_TRUE(bedrock && *bedrock);
  // The region comes from the account's config, and the profile is "default" though nothing here
  // sets one.
  EXPECT_EQ((**bedrock)["env"], (json{{"AWS_PROFILE", "default"}, {"AWS_REGION", "eu-west-1"}}));

  f.exec("UPDATE llm_provider_accounts SET enabled = 0 WHERE id = 'g'");
  // A disabled account gives a success with an empty optional, the same shape as having no
  // credential, so no error is raised.
  EXPECT_FALSE(*f.run(service.read_pi_credential("google", "g")));
}

}  // namespace
