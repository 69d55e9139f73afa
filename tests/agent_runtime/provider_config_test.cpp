// The provider documents an agent launch carries: the managed proxy entry, the
// own-key OpenAI-compatible entries and the account map, written as the agent
// reads them.
#include <gtest/gtest.h>

#include "agent_runtime/service_test_support.hpp"
#include "llm/provider/accounts.hpp"

namespace orvane::agent_runtime::service {
namespace {

using nlohmann::json;
using llm::provider::LlmAccessMode;
using llm::provider::ModelRoute;
using llm::provider::ProviderAccountSummary;

// Holds the service whose launch documents the tests compare with expected JSON. A test stores a
// proxy URL through the fixture where the managed entry depends on it, then asks the service for
// documents; own-key entries come from free functions that work on an account alone.
class ProviderConfigTest : public ::testing::Test {
 protected:
  // Reads the whole record, changes one field and writes it back, so the other settings survive.
  // An ASSERT in a helper leaves the helper and not the test: after a failed update the test goes
  // on with the old URL.
  void set_proxy_url(const std::string& url) {
    auto record = f.providers.config->get();
    record.orvane_proxy_url = url;
    ASSERT_TRUE(f.providers.run(f.providers.config->update(record)).has_value());
  }

  // Declared before the fixture that is built on it, so it exists first and is destroyed last.
  runtime::Runtime rt;
  testing::ServiceFixture f{rt};
};

// The id is fixed at "acct-1", whatever account a route names.
ProviderAccountSummary account(std::string provider, std::string auth_kind, std::map<std::string, std::string> config) {
  ProviderAccountSummary a;
  a.id = "acct-1";
  a.provider_id = std::move(provider);
  // Reads a.provider_id and not the parameter, which has been moved from by now: "ollama" gives
  // "My ollama".
  a.display_name = "My " + a.provider_id;
  a.auth_kind = std::move(auth_kind);
  a.non_secret_config = std::move(config);
  return a;
}

TEST_F(ProviderConfigTest, ManagedConfigurationIsWrittenInKeyOrderWithoutSecrets) {
  set_proxy_url("https://h///");
  const auto config = f.service()->managed_provider_config("chat-7", ModelRoute::managed("model-x"));
  const std::string text = config.dump();
  EXPECT_TRUE(text.starts_with(R"({"authHeader":true,"baseUrl":"https://h/v1","headers":{)")) << text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"authHeader", "baseUrl", "headers", "models", "name"}));
  // Counts matches in the dumped text. The needles include their quotes, so a longer string that
  // merely contains the id is not counted.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"model-x\""), 2u);
  EXPECT_EQ(count("\"chat-7\""), 1u);
  EXPECT_NE(text.find(R"("contextWindow":1000000)"), std::string::npos);
  EXPECT_NE(text.find(R"("maxTokens":384000)"), std::string::npos);
  // The trailing comma pins an integer zero: a floating-point 0.0 would be dumped as "0.0" and
  // would not match.
  EXPECT_NE(text.find(R"("cacheRead":0,)"), std::string::npos);
  EXPECT_EQ(config["headers"]["x-orvane-client-surface"], "agent_runtime");
  EXPECT_EQ(config["models"][0]["thinkingLevelMap"]["off"], "disabled");
  EXPECT_EQ(config["models"][0]["thinkingLevelMap"]["xhigh"], "max");
  EXPECT_EQ(config["models"][0]["compat"]["thinkingFormat"], "deepseek");

  for (const auto& [url, base] : std::vector<std::pair<std::string, std::string>>{
           {"", "/v1"}, {"https://h", "https://h/v1"}, {"https://h/v1", "https://h/v1/v1"}}) {
    set_proxy_url(url);
    EXPECT_EQ(f.service()->managed_provider_config("c", ModelRoute::managed("m"))["baseUrl"], base) << url;
  }
}

TEST_F(ProviderConfigTest, OwnKeyEntriesFollowTheProvider) {
  struct Case {
    ProviderAccountSummary account;
    std::string base_url;  // empty: no entry at all
    bool auth_header = true;
  };
  // For ollama a base ending in "/v1/" stays as written, final slash included; others lose a
  // trailing slash and gain "/v1". Cohere ignores the configured address for its constant, while
  // the openai_compatible and lm_studio addresses are kept untouched. The header is dropped for
  // the auth kind "none"; an empty auth kind keeps it.
  const std::vector<Case> cases = {
      {account("ollama", "none", {{"baseUrl", "http://localhost:11434/v1/"}}), "http://localhost:11434/v1/", false},
      {account("ollama", "none", {{"baseUrl", "http://localhost:11434/api"}}), "http://localhost:11434/api/v1", false},
      {account("ollama", "none", {{"baseUrl", "http://localhost:11434/"}}), "http://localhost:11434/v1", false},
      {account("cohere", "api_key", {{"baseUrl", "https://elsewhere"}}), std::string(kCohereCompatibilityBaseUrl)},
      {account("openai_compatible", "none", {{"baseUrl", "http://x/v1"}}), "http://x/v1", false},
      {account("openai_compatible", "", {{"baseUrl", "http://x/v1"}}), "http://x/v1", true},
      {account("lm_studio", "api_key", {{"baseUrl", "http://127.0.0.1:1234"}}), "http://127.0.0.1:1234", true},
      {account("openai", "api_key", {{"baseUrl", "http://ignored"}}), ""},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells failure from success, the inner one is empty
    // when the provider needs no entry. Hence the double dereference below.
    auto entry = own_key_provider_entry(c.account, "m1");
    ASSERT_TRUE(entry) << c.account.provider_id;
    if (c.base_url.empty()) {
      EXPECT_FALSE(*entry) << c.account.provider_id;
      continue;
    }
    ASSERT_TRUE(*entry) << c.account.provider_id;
    EXPECT_EQ((**entry)["baseUrl"], c.base_url) << c.account.provider_id;
    EXPECT_EQ((**entry)["authHeader"], c.auth_header) << c.account.provider_id;
    EXPECT_EQ((**entry)["name"], c.account.display_name);
    EXPECT_EQ((**entry)["api"], "openai-completions");
    EXPECT_EQ((**entry)["models"], json::array({generic_openai_compatible_model("m1")}));
  }
  // 17 is the length of "/compatibility/v1", so this compares the end of the constant.
  EXPECT_EQ(kCohereCompatibilityBaseUrl.substr(kCohereCompatibilityBaseUrl.size() - 17), "/compatibility/v1");

  // Without a base URL these are refused with an error, unlike "openai" above, which succeeds with
  // no entry.
  for (const auto* provider : {"ollama", "lm_studio", "openai_compatible"}) {
    auto missing = own_key_provider_entry(account(provider, "none", {}), "m1");
    ASSERT_FALSE(missing) << provider;
    EXPECT_EQ(missing.error().kind(), OrvaneError::Kind::InvalidInput);
    EXPECT_EQ(missing.error().detail(), "Provider base URL is missing");
  }
  // Comparing the whole text also catches an added key or a number that turned into a float.
  const auto model = generic_openai_compatible_model("m1").dump();
  EXPECT_EQ(model,
            R"({"api":"openai-completions","contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,)"
            R"("output":0},"id":"m1","input":["text","image"],"maxTokens":16384,"name":"m1","reasoning":false})");
}

TEST_F(ProviderConfigTest, LaunchDocumentsForManagedAndOwnKeyRoutes) {
  // A managed route passes no account; the map then carries a placeholder account id.
  auto managed = f.service()->provider_documents("chat-1", ModelRoute::managed("m"), nullptr);
  ASSERT_TRUE(managed);
  EXPECT_EQ(json(managed->account_map).dump(), R"({"orvane":"__orvane_managed__"})");
  EXPECT_TRUE(managed->provider_configs.empty());
  ASSERT_TRUE(managed->managed_config);
  EXPECT_EQ((*managed->managed_config)["headers"]["x-orvane-session-id"], "chat-1");

  const auto local = account("ollama", "none", {{"baseUrl", "http://localhost:11434"}});
  const ModelRoute own{LlmAccessMode::Byok, "ollama", "acct-1", "llama3"};
  auto with_entry = f.service()->provider_documents("chat-1", own, &local);
  ASSERT_TRUE(with_entry);
  EXPECT_EQ(json(with_entry->account_map).dump(), R"({"ollama":"acct-1"})");
  ASSERT_EQ(with_entry->provider_configs.count("ollama"), 1u);
  EXPECT_EQ(with_entry->provider_configs.at("ollama")["models"][0]["id"], "llama3");
  EXPECT_FALSE(with_entry->managed_config);

  // This provider gets no config entry, yet the account map must still hold one pair for it.
  const auto remote = account("anthropic", "api_key", {});
  const ModelRoute other{LlmAccessMode::Byok, "anthropic", "acct-2", "claude"};
  auto plain = f.service()->provider_documents("chat-1", other, &remote);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->account_map.size(), 1u);
  EXPECT_TRUE(plain->provider_configs.empty());
  EXPECT_FALSE(plain->managed_config);

  // Without an account id there is nothing to map, and the launch documents are still produced.
  const ModelRoute no_account{LlmAccessMode::Byok, "openai", std::nullopt, "gpt"};
  auto bare = f.service()->provider_documents("chat-1", no_account, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->account_map.empty());

  // The error of own_key_provider_entry() fails the whole set of documents and keeps its text.
  const auto broken = account("lm_studio", "none", {});
  const ModelRoute studio{LlmAccessMode::Byok, "lm_studio", "acct-3", "qwen"};
  auto refused = f.service()->provider_documents("chat-1", studio, &broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Provider base URL is missing");
}

}  // namespace
}  // namespace orvane::agent_runtime::service
