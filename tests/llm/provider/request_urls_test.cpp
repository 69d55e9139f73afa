// The URLs built from account settings: regional hosts from checked values,
// encoded path segments and the Azure request URL.
#include <gtest/gtest.h>

#include "llm/provider/request_urls.hpp"

namespace {

using namespace orvane::llm::provider;

// Runs rows of account settings through the two URL builders: endpoint_for_account, which gives a
// provider's base endpoint, and azure_chat_completions_url, which gives a complete request URL.
// Each row holds the exact URL or the exact error text, so a change in escaping or wording shows
// up here. settings_account sets the provider id and the non-secret config and leaves the other
// fields of the summary at their defaults. The rows share no state and can be reordered or
// extended freely.
ProviderAccountSummary settings_account(std::string provider, StringMap config) {
  ProviderAccountSummary a;
  a.provider_id = std::move(provider);
  a.non_secret_config = std::move(config);
  return a;
}

TEST(RequestUrlsTest, EndpointsComeFromCheckedSettings) {
  struct Case {
    const char* name;
    ProviderAccountSummary account;
    std::optional<std::string> endpoint;
    // An empty error with nullopt as the endpoint is a third outcome: the call succeeds but there
    // is no endpoint, as in the "no base url" row.
    const char* error;  // empty: built
  };
  // Region and location become part of a host name, so a value with a dot or slash is refused, not
  // escaped. The project id is a path segment and may hold a colon, which is encoded:
  // "example.com:p" becomes "example.com%3Ap".
  const Case kCases[] = {
      {"sigv4 default region", settings_account("bedrock_sigv4", {{"baseUrl", "https://ignored.example"}}),
       "https://bedrock-runtime.us-east-1.amazonaws.com/", ""},
      {"sigv4 region", settings_account("bedrock_sigv4", {{"region", "eu-west-1"}}),
       "https://bedrock-runtime.eu-west-1.amazonaws.com/", ""},
      {"sigv4 region naming a host", settings_account("bedrock_sigv4", {{"region", "x.evil.example/"}}), std::nullopt,
       "非法输入: Provider 配置格式无效: region"},
      {"vertex global", settings_account("vertex", {{"projectId", "p-1"}}),
       "https://aiplatform.googleapis.com/v1/projects/p-1/locations/global/", ""},
      {"vertex regional", settings_account("vertex", {{"projectId", "example.com:p"}, {"location", "us-central1"}}),
       "https://us-central1-aiplatform.googleapis.com/v1/projects/example.com%3Ap/locations/us-central1/", ""},
      {"vertex location with a host", settings_account("vertex", {{"projectId", "p"}, {"location", "evil.example#"}}),
       std::nullopt, "非法输入: Provider 配置格式无效: location"},
      {"vertex project with a path", settings_account("vertex", {{"projectId", "p/../../x"}}), std::nullopt,
       "非法输入: Provider 配置格式无效: projectId"},
      {"vertex blank project", settings_account("vertex", {{"projectId", "  "}}), std::nullopt,
       "非法输入: Provider 配置缺少 projectId"},
      {"base url gets a slash", settings_account("openai_compatible", {{"baseUrl", "https://api.example/v1"}}),
       "https://api.example/v1/", ""},
      {"base url keeps its slash", settings_account("ollama", {{"baseUrl", "http://localhost:11434/"}}),
       "http://localhost:11434/", ""},
      {"remote http", settings_account("openai", {{"baseUrl", "http://api.example"}}), std::nullopt,
       "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]"},
      {"no base url", settings_account("openai", {}), std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto endpoint = endpoint_for_account(c.account);
    // A success counts as "", so a row that expects an error also fails when a URL is built.
    EXPECT_EQ(endpoint ? "" : endpoint.error().display(), c.error);
    if (endpoint) {
      EXPECT_EQ(*endpoint, c.endpoint);
    }
  }
}

TEST(RequestUrlsTest, AzureUrlEncodesTheDeploymentAndVersion) {
  struct Case {
    const char* base;
    const char* deployment;
    const char* version;
    const char* url;  // or the error text
    bool ok;
  };
  // Path and query are escaped differently: a blank is %20 in the deployment but + in the version.
  // A query already on the base stays in front, so "?k=v" gives "?k=v&api-version=v". The
  // deployment ".." has no character to escape and would still act as a path step, so it is
  // refused.
  const Case kCases[] = {
      {"https://r.openai.azure.com//", "my deploy", "2025-04-01-preview",
       "https://r.openai.azure.com/openai/deployments/my%20deploy/chat/completions?api-version=2025-04-01-preview",
       true},
      {"https://r.openai.azure.com", "a/../../b?x#y", "v 1&x=y",
       "https://r.openai.azure.com/openai/deployments/a%2F..%2F..%2Fb%3Fx%23y/chat/completions?api-version=v+1%26x%3Dy",
       true},
      {"https://r.openai.azure.com/base?k=v", "d", "v",
       "https://r.openai.azure.com/base/openai/deployments/d/chat/completions?k=v&api-version=v", true},
      {"https://r.openai.azure.com", "..", "v", "非法输入: Provider 配置格式无效: deployment", false},
      {"not a url", "d", "v", "非法输入: Azure Endpoint 不是有效 URL", false},
      {"mailto:ops", "d", "v", "非法输入: Azure Endpoint 不能作为基础 URL", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    auto url = azure_chat_completions_url(c.base, c.deployment, c.version);
    // A mismatch here ends the whole test, so the rows after it do not run.
    ASSERT_EQ(url.has_value(), c.ok);
    EXPECT_EQ(url ? *url : url.error().display(), c.url);
  }
}

}  // namespace
