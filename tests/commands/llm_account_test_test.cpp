// The account test and model listing through the real dispatcher: a real
// provider service on a database file, accounts pointing at the fake provider.
#include <gtest/gtest.h>

#include "ipc/dispatch_harness.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/client/provider_gateway.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

using fakes::FakeLlmProvider;
using fakes::Reply;
using llm::provider::LlmProviderService;

// Account acc exists before each test and points at the fake provider. A test chooses the outcome
// by registering replies on a fake, or by pointing an account at another address.
class AccountTestCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.state.manage<LlmProviderService>(f.service);
    llm::provider::UpsertProviderAccountRequest r{"acc", "openai_compatible", "X", "api_key", {{"baseUrl", fake.url("/v1")}},
                                                 {{"apiKey", "sk-1"}}, true};
    ASSERT_TRUE(f.run(f.service->upsert_account(r)).has_value());
  }
  // An unknown command has no answer, and value() then throws, which ends the test at once.
  ipc::Answer call(const std::string& command, ipc::Json args) { return harness.call(command, std::move(args)).value(); }

  // The harness must be declared first: the two members below take its runtime when they are
  // built, and reverse destruction lets the runtime outlive them.
  DispatchHarness harness;
  llm::provider::testing::ProviderFixture f{harness.runtime()};
  FakeLlmProvider fake{harness.runtime().executor()};
};

TEST_F(AccountTestCommandTest, TheOutcomeIsAnsweredAndRecordedOnTheAccount) {
  struct Case {
    Reply reply;
    bool ok;
    ipc::Json code;
    std::string message_start;
    std::string status;
  };
  // The command succeeds in all three cases; the connection's outcome is the ok inside the value.
  // The last case shows that HTTP 200 is not enough: a completion whose content is null counts as
  // failed.
  const Case cases[] = {
      {FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "OK"}})), true, nullptr,
       "Provider 连接成功", "verified"},
      {Reply{.status = 401, .body = R"({"error":{"message":"Incorrect API key"}})"}, false, "authentication",
       "Provider 连接失败：HTTP 401", "failed"},
      {FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", nullptr}})), false,
       "empty_response", "Provider 返回了空响应", "failed"},
  };
  for (const auto& c : cases) {
    // A fresh provider for each case makes requests().at(0) the request of this case and not an
    // earlier one.
    FakeLlmProvider provider(harness.runtime().executor());
    provider.on("POST", "/v1/chat/completions", c.reply);
    // Only baseUrl is replaced and the rest of the stored configuration stays. The row changes
    // behind the service's back, so the command must work from the database and not from an
    // account remembered at upsert.
    f.exec("UPDATE llm_provider_accounts SET non_secret_config_json = json_set(non_secret_config_json, '$.baseUrl', '" +
           provider.url("/v1") + "')");
    auto answer = call("llm_provider_account_test", {{"accountId", "acc"}, {"modelId", "m-1"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["ok"], c.ok);
    EXPECT_EQ(answer.value["errorCode"], c.code);
    EXPECT_EQ(answer.value["modelId"], "m-1");
    EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with(c.message_start)) << answer.value["message"];
    EXPECT_EQ(f.scalar("SELECT verification_status FROM llm_provider_accounts WHERE id = 'acc'"), c.status);
    auto sent = ipc::Json::parse(provider.requests().at(0).body);
    EXPECT_EQ(sent["max_tokens"], 8);
    EXPECT_EQ(sent["messages"][0]["content"], "Reply with exactly OK.");
  }
  // The loop leaves the code of its last case, the empty response, on the account.
  EXPECT_EQ(f.scalar("SELECT last_test_error_code FROM llm_provider_accounts WHERE id = 'acc'"), "empty_response");
}

TEST_F(AccountTestCommandTest, AProviderEchoingTheOwnKeyNeverPassesItOn) {
  // A key shape none of the pattern rules knows, quoted in the provider's own words.
  const std::string key = "AIzaSyD-own-key-0123456789abcdefXYZ";
  // A second account on the same fake provider, because the key under test must be the one stored
  // for the account that gets the echo.
  llm::provider::UpsertProviderAccountRequest r{"echo", "openai_compatible", "E", "api_key", {{"baseUrl", fake.url("/v1")}},
                                               {{"apiKey", key}}, true};
  ASSERT_TRUE(f.run(f.service->upsert_account(r)).has_value());
  const Reply echo{.status = 401, .body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"(."}})"};
  fake.on("POST", "/v1/chat/completions", echo);
  fake.on("GET", "/v1/models", echo);
  // Capture starts before both calls and at trace level, so the most detailed events are searched
  // for the key as well.
  auto log = capture_logs("trace");

  auto tested = call("llm_provider_account_test", {{"accountId", "echo"}, {"modelId", "m"}});
  ASSERT_TRUE(tested.ok) << tested.value.dump();
  EXPECT_FALSE(tested.value["ok"].get<bool>());
  EXPECT_EQ(tested.value["errorCode"], "authentication");
  // The provider's own words must survive. Dropping the whole message would hide the key too, but
  // would leave the user without the reason.
  EXPECT_NE(tested.value["message"].get<std::string>().find("Incorrect API key provided"), std::string::npos)
      << tested.value["message"];
  EXPECT_EQ(tested.value.dump().find(key), std::string::npos) << tested.value.dump();

  auto models = call("llm_provider_models", {{"accountId", "echo"}});
  EXPECT_EQ(models.value.dump().find(key), std::string::npos);
  // Counting the model listing's warning proves that the failure was really logged, so the search
  // for the key did not pass merely because there was nothing to search.
  std::size_t warnings = 0;
  for (const auto& event : log->events()) {
    std::string text = event.message;
    // Structured fields are joined to the message, since a key could be logged in either.
    for (const auto& [name, value] : event.fields) text += " " + logging::field_text(value);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    if (event.message.starts_with("Provider 模型发现失败")) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(AccountTestCommandTest, AMissingAccountIsAnErrorText) {
  auto answer = call("llm_provider_account_test", {{"accountId", "nope"}, {"modelId", "m"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "非法输入: LLM Provider 账号不存在");
}

TEST_F(AccountTestCommandTest, ModelsComeSortedWithoutDuplicatesOrFallBackToTheCatalog) {
  // The provider lists b, a, b and the command answers a, b.
  fake.on("GET", "/v1/models", FakeLlmProvider::json(200, {{"data", ipc::Json::array({{{"id", "b"}}, {{"id", "a"}}, {{"id", "b"}}})}}));
  auto answer = call("llm_provider_models", {{"accountId", "acc"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, ipc::Json({"a", "b"}));

  // No reply is registered under /broken, so this listing cannot succeed, and the answer holds the
  // catalog's models for deepseek instead of an error.
  llm::provider::UpsertProviderAccountRequest r{"ds", "deepseek", "D", "api_key", {{"baseUrl", fake.url("/broken")}},
                                               {{"apiKey", "sk-1"}}, true};
  ASSERT_TRUE(f.run(f.service->upsert_account(r)).has_value());
  auto fallback = call("llm_provider_models", {{"accountId", "ds"}});
  ASSERT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.value, ipc::Json({"deepseek-chat", "deepseek-reasoner"}));
}

TEST_F(AccountTestCommandTest, APassedTestClearsTheTargetsTrippedBreaker) {
  auto gateway = llm::client::ProviderGateway::create(llm::LlmConfig{}, harness.runtime().executor());
  ASSERT_TRUE(gateway.has_value());
  harness.state.manage<llm::client::ProviderGateway>(*gateway);
  // The route names the same provider, account and model that the command tests below; a breaker
  // of another target would not show whether the command clears this one.
  llm::provider::ModelRoute route{llm::provider::LlmAccessMode::Byok, "openai_compatible", "acc", "m"};
  // The handle is taken before the command runs and read after it, so the final Ok shows that the
  // command reached the very breaker that recorded the failures.
  auto breaker = f.run((*gateway)->byok_circuit_breaker(*f.service, route));
  ASSERT_TRUE(breaker.has_value());
  for (int i = 0; i < 6; ++i) breaker->record_failure();
  fake.on("POST", "/v1/chat/completions", FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "OK"}})));
  auto answer = call("llm_provider_account_test", {{"accountId", "acc"}, {"modelId", "m"}});
  // The left operand guards the right one: a refusal may be plain text, which cannot be indexed by
  // "ok".
  ASSERT_TRUE(answer.ok && answer.value["ok"].get<bool>()) << answer.value.dump();
  EXPECT_EQ(breaker->state(), llm::health::HealthState::Ok);
}

}  // namespace
}  // namespace orvane::testing
