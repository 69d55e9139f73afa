// Own-key targets: endpoints per provider, the Azure request URL, the
// credential forms, and classification of client error texts.
#include <gtest/gtest.h>

#include "llm/provider/byok_target.hpp"
#include "llm/provider/provider_error.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "llm/provider/request_urls.hpp"

namespace orvane::llm::provider {
namespace {

// The auth kind is "api_key" for each provider here, bedrock_sigv4 and vertex included, so the
// endpoints expected below follow from the provider id and config alone.
ProviderAccountSummary account(std::string provider, StringMap config) {
  ProviderAccountSummary a;
  a.id = "a1";
  a.provider_id = std::move(provider);
  a.auth_kind = "api_key";
  a.non_secret_config = std::move(config);
  return a;
}

TEST(ByokTargetTest, AzureRequestUrlEncodesTheDeploymentAndTheApiVersion) {
  // Both trailing slashes of the base URL are dropped before the path is added, so no empty path
  // segment appears, and the space in "my dep" becomes %20.
  auto o = azure_request_override(account("azure_openai", {{"baseUrl", "https://r.openai.azure.com//"},
                                                           {"deployment", "my dep"},
                                                           {"apiVersion", "2025-04-01-preview"}}),
                                  {{"apiKey", "k"}});
  ASSERT_TRUE(o.has_value()) << o.error().display();
  EXPECT_EQ(o->url, "https://r.openai.azure.com/openai/deployments/my%20dep/chat/completions?api-version=2025-04-01-preview");
  // The size is asserted first because the next lines index into the headers. The key travels in
  // an "api-key" header with no scheme word before it.
  ASSERT_EQ(o->headers.size(), 2u);
  EXPECT_EQ(o->headers[0].name, "api-key");
  EXPECT_EQ(o->headers[0].value, "k");

  struct Case {
    StringMap config;
    StringMap secret;
    std::string text;
  };
  // Each entry spoils one input. A blank apiVersion counts as missing, and an accessToken does not
  // stand in for the apiKey. The last two differ in kind: "not a url" does not parse, while
  // "mailto:x" parses but has no path that segments could be appended to.
  const Case refusals[] = {
      {{{"deployment", "d"}, {"apiVersion", "v"}}, {{"apiKey", "k"}}, "非法输入: Provider 配置缺少 baseUrl"},
      {{{"baseUrl", "https://x"}, {"apiVersion", "v"}}, {{"apiKey", "k"}}, "非法输入: Provider 配置缺少 deployment"},
      {{{"baseUrl", "https://x"}, {"deployment", "d"}, {"apiVersion", "  "}}, {{"apiKey", "k"}}, "非法输入: Provider 配置缺少 apiVersion"},
      {{{"baseUrl", "https://x"}, {"deployment", "d"}, {"apiVersion", "v"}}, {{"accessToken", "t"}}, "非法输入: Azure OpenAI API Key 不存在"},
      {{{"baseUrl", "not a url"}, {"deployment", "d"}, {"apiVersion", "v"}}, {{"apiKey", "k"}}, "非法输入: Azure Endpoint 不是有效 URL"},
      {{{"baseUrl", "mailto:x"}, {"deployment", "d"}, {"apiVersion", "v"}}, {{"apiKey", "k"}}, "非法输入: Azure Endpoint 不能作为基础 URL"},
  };
  for (const auto& c : refusals) {
    auto r = azure_request_override(account("azure_openai", c.config), c.secret);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(ByokTargetTest, EndpointsFollowTheProvider) {
  struct Case {
    std::string provider;
    StringMap config;
    std::optional<std::string> endpoint;
  };
  // For bedrock_sigv4 a baseUrl is ignored and the region falls back to us-east-1. Vertex defaults
  // to the location "global", whose host has no location prefix, while europe-west4 shows up in
  // both host and path. A configured base URL ends in exactly one slash whether or not it had one,
  // since relative paths are joined to it. No value for openai means that the account sets no
  // endpoint of its own.
  const Case cases[] = {
      {"bedrock_sigv4", {{"baseUrl", "https://ignored"}}, "https://bedrock-runtime.us-east-1.amazonaws.com/"},
      {"bedrock_sigv4", {{"region", "eu-west-1"}}, "https://bedrock-runtime.eu-west-1.amazonaws.com/"},
      {"vertex", {{"projectId", "p"}}, "https://aiplatform.googleapis.com/v1/projects/p/locations/global/"},
      {"vertex", {{"projectId", "p"}, {"location", "europe-west4"}}, "https://europe-west4-aiplatform.googleapis.com/v1/projects/p/locations/europe-west4/"},
      {"openai_compatible", {{"baseUrl", "https://x.example/v1"}}, "https://x.example/v1/"},
      {"openai_compatible", {{"baseUrl", "https://x.example/v1/"}}, "https://x.example/v1/"},
      {"openai", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = endpoint_for_account(account(c.provider, c.config));
    ASSERT_TRUE(e.has_value()) << c.provider << ": " << e.error().display();
    EXPECT_EQ(*e, c.endpoint) << c.provider;
  }
  EXPECT_EQ(endpoint_for_account(account("vertex", {{"projectId", " "}})).error().display(), "非法输入: Provider 配置缺少 projectId");
}

TEST(ByokTargetTest, ResolutionGivesTheNamespacedModelTheKeyAndABoundClient) {
  // The runtime is declared before the fixture because the fixture keeps a reference to it and
  // must be destroyed first.
  runtime::Runtime rt(2, 1);
  testing::ProviderFixture f(rt);
  // Plain HTTP passes the endpoint check because the host is loopback. Two secrets are stored so
  // that the choice between them can be seen.
  UpsertProviderAccountRequest r{"acc", "openai_compatible", "X", "api_key", {{"baseUrl", "http://127.0.0.1:9/v1"}},
                                 {{"apiKey", "sk-1"}, {"accessToken", "t"}}, true};
  auto saved = f.run(f.service->upsert_account(r));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  auto target = f.run(resolve_byok_target(*f.service, *saved, "anthropic/claude", std::make_shared<http::Client>()));
  ASSERT_TRUE(target.has_value()) << target.error().display();
  // The provider is joined to the model with "::"; the slash in "anthropic/claude" is part of the
  // model name and stays.
  EXPECT_EQ(target->model, "openai_compatible::anthropic/claude");
  EXPECT_EQ(target->auth, chat_client::AuthData(chat_client::ApiKey{"sk-1"}));
  // Resolving goes the other way: the namespace is removed again, and the account's endpoint, with
  // its slash added, is bound to the client.
  auto resolved = target->client->resolve_target(target->model);
  EXPECT_EQ(resolved.endpoint, "http://127.0.0.1:9/v1/");
  EXPECT_EQ(resolved.model, "anthropic/claude");
  EXPECT_EQ(resolved.kind, chat_client::AdapterKind::OpenAi);

  // Only the local summary is changed, not the stored row, so the refusal has to come from the
  // record passed in.
  saved->enabled = false;
  EXPECT_EQ(f.run(resolve_byok_target(*f.service, *saved, "m", nullptr)).error().display(), "非法输入: LLM Provider 账号已停用");
}

TEST(ProviderErrorTest, ClassificationTakesTheFirstMatchingRule) {
  struct Case {
    std::string text;
    std::string code;
  };
  // Rule order matters where a text fits two: "HTTP 429: authorization quota" is authentication,
  // not rate_limited. Matching ignores case, as "TIMEOUT" shows. "not found" alone is too vague
  // for model_unavailable and falls to provider_error, as does empty text.
  const Case cases[] = {{"HTTP 401: bad", "authentication"},       {"HTTP 429: authorization quota", "authentication"},
                        {"HTTP 429: slow", "rate_limited"},         {"maximum context length", "context_length"},
                        {"The model foo was not found", "model_unavailable"}, {"not found", "provider_error"},
                        {"unsupported thing", "provider_error"},    {"TIMEOUT reached", "timeout"},
                        {"", "provider_error"}};
  for (const auto& c : cases) EXPECT_EQ(classify_provider_client_error(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace orvane::llm::provider
