// The provider commands through the real dispatcher, over the provider
// service on a real database file and the in-memory credential store.
#include <gtest/gtest.h>

#include "commands/llm_providers.hpp"
#include "ipc/dispatch_harness.hpp"
#include "llm/provider/provider_test_support.hpp"

namespace {

using orvane::ipc::Json;
using orvane::llm::provider::LlmProviderService;

// Tests start without accounts. They go in through the commands and look behind them through the
// fixture f: SQL on its database and the state of its credential store.
class LlmProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.state.manage<LlmProviderService>(f.service); }

  // An unknown command fails the test by name and yields a rejected answer, so the caller's own
  // checks can still run.
  orvane::ipc::Answer call(const std::string& command, Json args = Json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command << " is not in the command table";
    return answer.value_or(orvane::ipc::Answer::reject("unknown"));
  }
  // For requests that must succeed. The answer goes through text, so the caller sees what a client
  // would parse.
  Json upsert(const Json& request) {
    auto answer = call("llm_provider_account_upsert", {{"request", request}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return Json::parse(answer.value.dump());
  }
  // Compares the whole value with a string, so it fits refusals that answer a bare display text.
  // Faults answer an object with a code and are checked apart.
  void expect_refused(const orvane::ipc::Answer& answer, const std::string& text) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, text);
  }

  // Declared before f, which takes its runtime when it is built; the runtime also outlives f.
  orvane::testing::DispatchHarness harness;
  orvane::llm::provider::testing::ProviderFixture f{harness.runtime()};
};

TEST_F(LlmProviderCommandsTest, CatalogAndAccountsAnswerTheirLists) {
  auto catalog = call("llm_provider_catalog");
  ASSERT_TRUE(catalog.ok);
  // Size and position are pinned: adding an entry, or moving one across index 12, breaks these
  // checks.
  ASSERT_EQ(catalog.value.size(), 18u);
  EXPECT_EQ(catalog.value[12]["id"], "azure_openai");
  EXPECT_EQ(catalog.value[12]["capabilities"].size(), 4u);

  auto empty = call("llm_provider_accounts");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.dump(), "[]");

  // An empty secretValues object counts as no secret: hasSecret is false and the credential store
  // is not written to, so its counter stays 0.
  auto saved = upsert({{"providerId", "openai"}, {"displayName", "Mine"}, {"authKind", "api_key"},
                       {"secretValues", Json::object()}});
  EXPECT_EQ(saved["verificationStatus"], "unverified");
  EXPECT_EQ(saved["hasSecret"], false);
  EXPECT_EQ(f.credentials->sets, 0);

  auto listed = call("llm_provider_accounts");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : listed.value[0].items()) keys.push_back(item.key());
  // Comparing the full list in order pins the shape of an account and shows that no key holds the
  // secret itself, only hasSecret.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "providerId", "displayName", "authKind", "nonSecretConfig",
                                            "enabled", "verificationStatus", "lastTestedAt", "lastTestErrorCode",
                                            "hasSecret"}));
  // Saving an account must not change the catalog.
  EXPECT_EQ(call("llm_provider_catalog").value, catalog.value);
}

TEST_F(LlmProviderCommandsTest, FailuresAnswerTheDisplayText) {
  // A name of two spaces counts as empty, so the check looks past whitespace.
  expect_refused(call("llm_provider_account_upsert",
                      {{"request", {{"providerId", "openai"}, {"displayName", "  "}, {"authKind", "api_key"}}}}),
                 "非法输入: 账号名称不能为空");
  // Needing no key does not exempt a provider from HTTPS: example.com is none of the three local
  // hosts the message allows.
  expect_refused(call("llm_provider_account_upsert",
                      {{"request", {{"providerId", "ollama"},
                                    {"displayName", "Local"},
                                    {"authKind", "none"},
                                    {"nonSecretConfig", {{"baseUrl", "http://example.com"}}}}}}),
                 "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
  // Neither refusal may leave a row behind.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "0");
  // Only the provider sign-in flow makes an agent sign-in account.
  for (const char* kind : {"oauth", "api_key"})
    expect_refused(call("llm_provider_account_upsert",
                        {{"request", {{"id", "acct-x"}, {"providerId", "amazon-bedrock"}, {"displayName", "Pi"},
                                      {"authKind", kind}, {"nonSecretConfig", {{"piOfficial", "true"}}}}}}),
                   "非法输入: Provider 登录账号只能由 Provider 登录创建");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "0");
  expect_refused(call("llm_provider_account_delete", {{"accountId", "missing"}}),
                 "非法输入: LLM Provider 账号不存在");

  // The request lacks providerId, so it cannot be read at all. That answers an object with a code,
  // not a display text like the refusals above.
  auto unreadable = call("llm_provider_account_upsert", {{"request", {{"displayName", "x"}, {"authKind", "none"}}}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value["code"], "OVX-FILE-4003");
}

TEST_F(LlmProviderCommandsTest, SecretsOutsideTheSecretValuesOrWithoutAStoreAreFaults) {
  struct Case {
    std::string name;
    Json request;
    bool store_fails;
    std::string code;
  };
  // The first case is refused although the store works, because the key sits in the configuration
  // that is kept as plain data. The second sends it in the right place, but the store refuses to
  // keep it.
  const Case cases[] = {
      {"key in the plain configuration",
       {{"providerId", "openai"}, {"displayName", "Mine"}, {"authKind", "api_key"},
        {"nonSecretConfig", {{"apiKey", "sk-plain-1234567890"}}}},
       false, "OVX-FILE-4003"},
      {"no credential store",
       {{"providerId", "openai"}, {"displayName", "Mine"}, {"authKind", "api_key"},
        {"secretValues", {{"apiKey", "sk-kept-1234567890"}}}},
       true, "OVX-STORAGE-4104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.credentials->fail_set = c.store_fails;
    auto answer = call("llm_provider_account_upsert", {{"request", c.request}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], c.code) << answer.value.dump();
    // Both keys begin with sk-, so one search covers both cases.
    EXPECT_EQ(answer.value.dump().find("sk-"), std::string::npos);
    // The account must not be saved when its secret could not be kept, or the list would show an
    // account whose key is lost.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM llm_provider_accounts"), "0");
    EXPECT_EQ(call("llm_provider_accounts").value.dump(), "[]");
  }
}

// A credential store whose errors quote a URL with a key in it.
class LeakyStore final : public orvane::platform::CredentialStore {
 public:
  // Reading succeeds and finds nothing, so the only failure this store can cause is the one from
  // set.
  std::expected<std::optional<std::string>, std::string> get(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  std::expected<void, std::string> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected("refused https://keys.example/v1?api_key=sk-live-1234567890abcdef");
  }
  std::expected<bool, std::string> remove(std::string_view, std::string_view) override { return false; }
};

TEST_F(LlmProviderCommandsTest, FailureTextsAreRedacted) {
  // Same storage and configuration as the fixture's service; only the credential store differs.
  auto leaky = std::make_shared<LlmProviderService>(
      f.storage, std::make_shared<orvane::llm::provider::SystemLlmSecretStore>(std::make_shared<LeakyStore>()),
      f.config);
  // Takes the place of the service put there by SetUp, so the commands below reach the leaky
  // store.
  harness.state.manage<LlmProviderService>(leaky);
  // The submitted key sk-x differs from the sk-live one in the store's error, so a match below
  // could come only from that error text.
  auto answer = call("llm_provider_account_upsert", {{"request", {{"providerId", "openai"},
                                                                  {"displayName", "Mine"},
                                                                  {"authKind", "api_key"},
                                                                  {"secretValues", {{"apiKey", "sk-x"}}}}}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "OVX-STORAGE-4104");
  EXPECT_EQ(answer.value.dump().find("sk-live"), std::string::npos) << answer.value;

  // A key sent in the wrong shape is not echoed back by the reader's error.
  auto misshapen = call("llm_provider_account_upsert",
                        {{"request", {{"providerId", "openai"},
                                      {"displayName", "Mine"},
                                      {"authKind", "api_key"},
                                      {"secretValues", "sk-live-1234567890abcdefghijklmnopqrstuvwxyz0123"}}}});
  ASSERT_FALSE(misshapen.ok);
  // The text stands where an object is expected. An error that quoted the offending value would
  // carry the key to the caller.
  EXPECT_EQ(misshapen.value.dump().find("sk-live"), std::string::npos) << misshapen.value;
}

TEST_F(LlmProviderCommandsTest, DefaultRouteFollowsItsAccount) {
  auto none = call("llm_default_route_get");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  auto saved = upsert({{"id", "acc"}, {"providerId", "openai"}, {"displayName", "Mine"}, {"authKind", "api_key"},
                       {"secretValues", {{"apiKey", "sk-x"}}}});
  // The BYOK route has to name an existing account, which was saved above but has not passed a
  // connection test; hence the first refusal.
  Json route = {{"accessMode", "byok"}, {"providerId", "openai"}, {"accountId", "acc"}, {"modelId", "gpt-4.1"}};
  expect_refused(call("llm_default_route_set", {{"route", route}}),
                 "非法输入: BYOK 账号未验证、已停用或与 Provider 不匹配");
  // Sets the status directly, in place of a passed connection test, so the next refusal can come
  // only from the blank model ID.
  f.exec("UPDATE llm_provider_accounts SET verification_status = 'verified'");
  Json blank = route;
  blank["modelId"] = "  ";
  expect_refused(call("llm_default_route_set", {{"route", blank}}), "非法输入: 模型 ID 不能为空");

  // A route may also come as an array of its values, in the order accessMode, providerId,
  // accountId, modelId. It is still answered as an object with named keys.
  ASSERT_TRUE(call("llm_default_route_set", {{"route", Json::array({"byok", "openai", "acc", "gpt-4.1"})}}).ok);
  auto stored = call("llm_default_route_get");
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.value.dump(), R"({"accessMode":"byok","providerId":"openai","accountId":"acc","modelId":"gpt-4.1"})");

  // Deleting the account also clears the default route that used it and removes its stored secret;
  // otherwise the route would point at nothing.
  ASSERT_TRUE(call("llm_provider_account_delete", {{"accountId", "acc"}}).ok);
  EXPECT_TRUE(call("llm_default_route_get").value.is_null());
  EXPECT_FALSE(f.secret_of("acc"));

  // A managed route needs no account, so it is accepted although none is left.
  ASSERT_TRUE(call("llm_default_route_set", {{"route", {{"accessMode", "managed"}, {"providerId", "orvane"},
                                                         {"modelId", "m"}}}}).ok);
  // Leaving the route out clears the default. The managed route set just before makes the null
  // below meaningful.
  ASSERT_TRUE(call("llm_default_route_set").ok);
  EXPECT_TRUE(call("llm_default_route_get").value.is_null());

  // An unknown access mode fails while the request is read, so it answers a fault code and not a
  // display text.
  auto bad = call("llm_default_route_set", {{"route", {{"accessMode", "cloud"}, {"providerId", "x"}, {"modelId", "m"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["code"], "OVX-FILE-4003");
}

TEST_F(LlmProviderCommandsTest, SessionRouteChecksTheOwner) {
  // One session of the signed-in user and one of somebody else; the ID missing has no row.
  f.exec("INSERT INTO chat_sessions (id, owner_user_id) VALUES ('mine', 'u1'), ('theirs', 'u2')");
  f.sign_in("u1");
  Json route = {{"accessMode", "managed"}, {"providerId", "orvane"}, {"accountId", nullptr}, {"modelId", "m2"}};
  // All three calls answer the same success with null, so a caller cannot tell a foreign or absent
  // session from its own. Only the database shows what changed.
  for (const char* id : {"mine", "theirs", "missing"}) {
    auto answer = call("llm_session_route_set", {{"sessionId", id}, {"route", route}});
    ASSERT_TRUE(answer.ok) << id << answer.value;
    EXPECT_TRUE(answer.value.is_null());
  }
  // group_concat joins the IDs of all changed sessions, so a write to the foreign one would add
  // theirs to the text.
  EXPECT_EQ(f.scalar("SELECT group_concat(id) FROM chat_sessions WHERE llm_model = 'm2'"), "mine");

  // Here the route is required: leaving it out is refused, unlike in llm_default_route_set, where
  // it clears the value.
  auto without_route = call("llm_session_route_set", {{"sessionId", "mine"}});
  EXPECT_FALSE(without_route.ok);
}

}  // namespace
