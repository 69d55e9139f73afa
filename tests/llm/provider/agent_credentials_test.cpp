// The agent's provider names, environment variables and credential objects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/provider/agent_credentials.hpp"

namespace {

using namespace orvane::llm::provider;
using nlohmann::json;

// Sets only the id, provider, auth kind and config; the other members keep their defaults, and
// secrets are passed to the functions separately.
ProviderAccountSummary account(std::string provider, std::string auth_kind, StringMap config = {}) {
  ProviderAccountSummary a;
  a.id = "acc";
  a.provider_id = std::move(provider);
  a.auth_kind = std::move(auth_kind);
  a.non_secret_config = std::move(config);
  return a;
}

TEST(AgentCredentialsTest, ProviderNamesFollowTheAgent) {
  // The mapping is not reversible: both bedrock ids become amazon-bedrock. Names that are already
  // in the agent's form, and names it does not know, pass through unchanged. Matching is
  // case-sensitive, so "Gemini" is not turned into "google".
  const std::pair<const char*, const char*> kNames[] = {
      {"gemini", "google"},           {"vertex", "google-vertex"},   {"open_router", "openrouter"},
      {"bedrock_api", "amazon-bedrock"}, {"bedrock_sigv4", "amazon-bedrock"},
      {"azure_openai", "azure-openai-responses"}, {"openai", "openai"}, {"orvane", "orvane"},
      {"Gemini", "Gemini"},           {"amazon-bedrock", "amazon-bedrock"},
  };
  for (auto [id, name] : kNames) EXPECT_EQ(canonical_pi_provider_id(id), name) << id;
}

TEST(AgentCredentialsTest, EnvironmentTakesSecretsFirstAndSkipsBlanks) {
  struct Case {
    const char* name;
    ProviderAccountSummary account;
    StringMap secrets;
    EnvironmentMap env;
  };
  // A secret wins over the setting of the same name by being present, and blanks are dropped only
  // afterwards. With the secret region "" and the setting "us-east-1", the lookup stops at "" and
  // AWS_REGION is left out. Only bedrock_sigv4 falls back to the profile "default", also when the
  // profile is blank. A region that names a host is skipped without an error, and gemini yields
  // nothing even with a region set.
  const Case kCases[] = {
      {"sigv4 without profile", account("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}}), {},
       {{"AWS_PROFILE", "default"}, {"AWS_REGION", "us-east-1"}}},
      {"sigv4 with blank profile", account("bedrock_sigv4", "aws_default_chain", {{"profile", " "}}), {},
       {{"AWS_PROFILE", "default"}}},
      {"sigv4 with profile and keys", account("bedrock_sigv4", "aws_default_chain", {{"profile", "work"}}),
       {{"accessKeyId", "AKIA"}, {"secretAccessKey", "s"}, {"sessionToken", "t"}},
       {{"AWS_ACCESS_KEY_ID", "AKIA"}, {"AWS_PROFILE", "work"}, {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SESSION_TOKEN", "t"}}},
      {"bedrock api gets no default profile", account("bedrock_api", "api_key"), {}, {}},
      {"empty secret region hides the setting", account("bedrock_api", "api_key", {{"region", "us-east-1"}}),
       {{"region", ""}}, {}},
      {"region naming a host is left out", account("bedrock_api", "api_key", {{"region", "evil.example/"}}), {}, {}},
      {"vertex", account("vertex", "google_cloud", {{"projectId", "p-1"}, {"serviceAccountPath", "/k.json"}}),
       {}, {{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}, {"GOOGLE_CLOUD_PROJECT", "p-1"}}},
      {"vertex by the agent's name", account("google-vertex", "oauth", {{"location", "europe-west4"}}), {},
       {{"GOOGLE_CLOUD_LOCATION", "europe-west4"}}},
      {"azure", account("azure_openai", "api_key", {{"baseUrl", "https://r.openai.azure.com"}, {"apiVersion", "v"}}),
       {}, {{"AZURE_OPENAI_API_VERSION", "v"}, {"AZURE_OPENAI_BASE_URL", "https://r.openai.azure.com"}}},
      {"gemini has none", account("gemini", "api_key", {{"region", "x"}}), {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole map is compared, so an additional variable fails a case just as a missing one
    // does.
    EXPECT_EQ(pi_provider_environment(c.account, c.secrets), c.env);
  }
}

// The keys are tried in the order apiKey, accessToken, bearerToken.
TEST(AgentCredentialsTest, ApiKeyCredentialTakesTheFirstKeyPresent) {
  auto gemini = account("gemini", "api_key");
  EXPECT_EQ(pi_environment_credential(gemini, {{"apiKey", "k"}}), (json{{"type", "api_key"}, {"key", "k"}}));
  // Presence decides, not content: the empty apiKey is taken and the accessToken "t" behind it is
  // never reached.
  EXPECT_EQ(pi_environment_credential(gemini, {{"apiKey", ""}, {"accessToken", "t"}}),
            (json{{"type", "api_key"}, {"key", ""}}));
  EXPECT_EQ(pi_environment_credential(gemini, {{"bearerToken", "b"}, {"accessToken", "t"}}),
            (json{{"type", "api_key"}, {"key", "t"}}));
  // Without a recognised key the credential is still made, with the "key" member left out instead
  // of set to null or "".
  EXPECT_EQ(pi_environment_credential(gemini, {{"other", "x"}}), (json{{"type", "api_key"}}));
  // The variables from pi_provider_environment are embedded as "env". In the gemini cases above
  // that map is empty and the member is absent.
  auto sigv4 = pi_environment_credential(account("bedrock_sigv4", "aws_default_chain"), {});
  EXPECT_EQ(sigv4, (json{{"type", "api_key"}, {"env", {{"AWS_PROFILE", "default"}}}}));
}

TEST(AgentCredentialsTest, LegacyOAuthValuesBecomeAnOAuthCredential) {
  auto oauth = account("anthropic", "oauth");
  struct Case {
    std::optional<std::string> expires;
    std::int64_t value;
  };
  // The whole text must be one integer with at most one sign. A leading space, a second sign, a
  // lone "+" or a number too large for 64 bits gives 0, as does an absent value; none of them
  // makes the conversion fail.
  const Case kCases[] = {{"86400", 86400}, {"-5", -5}, {"+7", 7},  {"abc", 0},
                         {"+", 0},         {"", 0},    {" 1", 0},  {"99999999999999999999", 0},
                         {"+-1", 0},       {std::nullopt, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expires.value_or("<absent>"));
    // Older records use more than one spelling: "access" is read here and "accessToken" further
    // down. The result uses the short names "access" and "refresh".
    StringMap values{{"access", "a"}, {"refreshToken", "r"}};
    if (c.expires) values["expires"] = *c.expires;
    auto credential = pi_credential_from_legacy_values(oauth, values);
    ASSERT_TRUE(credential);
    EXPECT_EQ(*credential, (json{{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", c.value}}));
  }
  // The access token is checked first, so an empty map reports that one; the refresh error appears
  // only once an access token is there.
  EXPECT_EQ(pi_credential_from_legacy_values(oauth, {}).error().display(), "非法输入: OAuth access token 不存在");
  EXPECT_EQ(pi_credential_from_legacy_values(oauth, {{"accessToken", "a"}}).error().display(),
            "非法输入: OAuth refresh token 不存在");
  // The account's auth kind picks the form: an api_key account takes the API key path and needs no
  // tokens.
  EXPECT_EQ(pi_credential_from_legacy_values(account("openai", "api_key"), {{"apiKey", "k"}}),
            (json{{"type", "api_key"}, {"key", "k"}}));
}

TEST(AgentCredentialsTest, CredentialCheckLooksOnlyAtTheType) {
  // An oauth object without tokens passes, so a successful check says nothing about whether the
  // credential can be used.
  for (const char* ok : {R"({"type":"api_key"})", R"({"type":"oauth","extra":1})"})
    EXPECT_TRUE(validate_pi_credential(json::parse(ok))) << ok;
  struct Case {
    const char* text;
    const char* message;
  };
  // Anything but an object gets the first message, including null and an empty array. An object
  // whose type is absent, not a string or in the wrong case gets the second.
  const Case kCases[] = {{R"("api_key")", "Pi Provider 凭证必须是对象"},
                         {"[]", "Pi Provider 凭证必须是对象"},
                         {"null", "Pi Provider 凭证必须是对象"},
                         {"{}", "Pi Provider 凭证类型无效"},
                         {R"({"type":1})", "Pi Provider 凭证类型无效"},
                         {R"({"type":"API_KEY"})", "Pi Provider 凭证类型无效"}};
  for (const auto& c : kCases)
    EXPECT_EQ(validate_pi_credential(json::parse(c.text)).error().display(), std::string("非法输入: ") + c.message)
        << c.text;
}

}  // namespace
