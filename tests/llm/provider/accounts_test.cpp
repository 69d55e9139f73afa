// The account records: endpoint and save-request validation, the request and
// secret document readers, and the checks on values that end up in URLs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/provider/accounts.hpp"

namespace {

using namespace orvane::llm::provider;
using nlohmann::json;

// The full text is compared by equality, so any change to the validator's wording, even
// punctuation, must be repeated here. The "非法输入: " prefix is added where the expected string is
// built.
constexpr const char* kRemoteHttp = "远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]";

// Folds outcome and error text into one string, so a single EXPECT_EQ checks both: acceptance
// gives "", a refusal gives the displayed error with its category prefix.
std::string refusal(const orvane::Result<void>& result) { return result ? "" : result.error().display(); }

TEST(ValidateEndpointTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* endpoint;
    const char* message;  // empty: accepted
  };
  const Case kCases[] = {
      {"http://localhost:11434", ""},
      {"http://[::1]/", ""},
      {"http://127.0.0.1:1234/v1", ""},
      {"http://LOCALHOST", ""},
      {"http://[0:0:0:0:0:0:0:1]:8080", ""},
      {"https://example.com/v1", ""},
      {"HTTPS://Example.com", ""},
      {"localhost:11434", "Provider 端点缺少主机名"},
      {"mailto:someone", "Provider 端点缺少主机名"},
      {"http://example.com", kRemoteHttp},
      {"http://localhost@example.com/", kRemoteHttp},
      {"http://localhost.evil.test", kRemoteHttp},
      {"http://127.0.0.2", kRemoteHttp},
      {"ftp://localhost", kRemoteHttp},
      {"file:///etc/passwd", "Provider 端点缺少主机名"},
      {"example.com/v1", "Provider 端点不是有效 URL"},
      {"", "Provider 端点不是有效 URL"},
      {"http://", "Provider 端点不是有效 URL"},
      {"http://localhost:99999", "Provider 端点不是有效 URL"},
      {"http://[::1", "Provider 端点不是有效 URL"},
      // Text two URL parsers may read differently is refused outright.
      {"http://example.com\\@localhost", "Provider 端点不是有效 URL"},
      {"http://local host", "Provider 端点不是有效 URL"},
      {"http://%6cocalhost", "Provider 端点不是有效 URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    // An empty message has the terminator as its first character, so *c.message is false and the
    // expected refusal is "".
    std::string expected = *c.message ? std::string("非法输入: ") + c.message : "";
    EXPECT_EQ(refusal(validate_endpoint(c.endpoint)), expected);
  }
}

// Builds a new, enabled account: no id, a name that passes the blank check, and only the parts a
// case cares about as arguments.
UpsertProviderAccountRequest request(std::string provider, std::string auth_kind, StringMap config = {},
                                     StringMap secrets = {}) {
  // The braces fill the members by position: id, provider, display name, auth kind, plain config,
  // secrets, enabled. Config and secrets have the same type, so swapping them would still compile.
  return {std::nullopt, std::move(provider), "Account", std::move(auth_kind), std::move(config), std::move(secrets),
          true};
}

// Each refusal pins one message, so a case must satisfy the checks that run before the one it is
// aimed at. The Azure case for remote HTTP, for example, fills in deployment and apiVersion, or
// the missing-field message would appear instead.
TEST(ValidateAccountRequestTest, RefusesWithTheFirstFailingCheck) {
  auto blank_name = request("openai", "api_key");
  // U+3000 is the ideographic space. Its presence means the blank test has to know Unicode white
  // space, not just ASCII.
  blank_name.display_name = " \t\u3000";
  auto signin_blank = request("amazon-bedrock", "oauth", {{"piOfficial", "true"}});
  signin_blank.display_name = "  ";

  struct Case {
    const char* name;
    UpsertProviderAccountRequest request;
    // Passed as the second argument of validate_account_request. The same amazon-bedrock request
    // is accepted with true and refused as an unsupported provider with false, so the marker in
    // the config is not enough by itself.
    bool allow_signin;
    const char* message;  // empty: accepted
  };
  // The sign-in path needs the exact marker value "true" and an id without a slash, but takes ids
  // outside the catalog such as "x"; its name and baseUrl are still checked. Blank values are
  // reported differently per field: a blank ollama baseUrl is an invalid URL, a blank vertex
  // projectId is a missing field. The AWS keys must come as a pair, and two empty strings count as
  // neither. Region, location and projectId end up in URLs, so characters that could change host
  // or path are refused, also when region arrives among the secrets.
  const Case kCases[] = {
      {"openai without key", request("openai", "api_key"), false, ""},
      {"blank name", blank_name, false, "账号名称不能为空"},
      {"blank name of a sign-in account", signin_blank, true, "账号名称不能为空"},
      {"sign-in account", request("amazon-bedrock", "oauth", {{"piOfficial", "true"}}), true, ""},
      {"sign-in account from the page", request("amazon-bedrock", "oauth", {{"piOfficial", "true"}}), false,
       "不支持的 LLM Provider"},
      {"marker not true", request("amazon-bedrock", "oauth", {{"piOfficial", "yes"}}), true, "不支持的 LLM Provider"},
      {"sign-in id with a slash", request("a/b", "oauth", {{"piOfficial", "true"}}), true, "不支持的 LLM Provider"},
      {"sign-in account with remote http",
       request("x", "api_key", {{"piOfficial", "true"}, {"baseUrl", "http://example.com"}}), true, kRemoteHttp},
      {"unknown provider", request("OpenAI", "api_key"), false, "不支持的 LLM Provider"},
      {"wrong auth kind", request("ollama", "api_key", {{"baseUrl", "http://localhost:11434"}}), false,
       "Provider 认证类型不匹配"},
      {"azure without deployment",
       request("azure_openai", "api_key", {{"baseUrl", "https://r.openai.azure.com"}, {"apiVersion", "v"}}), false,
       "缺少字段：Deployment"},
      {"azure without endpoint", request("azure_openai", "api_key", {{"deployment", "d"}, {"apiVersion", "v"}}),
       false, "缺少字段：Azure Endpoint"},
      {"azure over remote http",
       request("azure_openai", "api_key", {{"baseUrl", "http://r.example"}, {"deployment", "d"}, {"apiVersion", "v"}}),
       false, kRemoteHttp},
      {"ollama blank base url", request("ollama", "none", {{"baseUrl", "  "}}), false, "Provider 端点不是有效 URL"},
      {"sigv4 with half the keys", request("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}},
                                           {{"accessKeyId", "AKIA"}}),
       false, "AWS Access Key ID 与 Secret Access Key 必须同时填写"},
      {"sigv4 with neither key", request("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}}), false, ""},
      {"sigv4 with an empty pair",
       request("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}},
               {{"accessKeyId", ""}, {"secretAccessKey", ""}}),
       false, ""},
      {"region naming another host",
       request("bedrock_sigv4", "aws_default_chain", {{"region", "evil.example.com/"}}), false,
       "Provider 配置格式无效: region"},
      {"region hidden among the secrets",
       request("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}}, {{"region", "x.evil#"}}), false,
       "Provider 配置格式无效: region"},
      {"vertex location with a dot", request("vertex", "google_cloud", {{"projectId", "p1"}, {"location", "a.b"}}),
       false, "Provider 配置格式无效: location"},
      {"vertex project climbing the path", request("vertex", "google_cloud", {{"projectId", ".."}}), false,
       "Provider 配置格式无效: projectId"},
      {"vertex domain-scoped project", request("vertex", "google_cloud", {{"projectId", "example.com:proj-1"}}), false,
       ""},
      {"vertex without project", request("vertex", "google_cloud", {{"projectId", " "}}), false,
       "缺少字段：Project ID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected = *c.message ? std::string("非法输入: ") + c.message : "";
    EXPECT_EQ(refusal(validate_account_request(c.request, c.allow_signin)), expected);
  }
}

TEST(UpsertRequestReaderTest, ReadsObjectsAndArrays) {
  // With id and enabled left out, the reader gives no id and enabled true. The unknown key "extra"
  // is ignored rather than refused.
  auto object = read_upsert_request(json::parse(
      R"({"providerId":"openai","displayName":"Mine","authKind":"api_key","secretValues":{"apiKey":"k"},"extra":1})"));
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_FALSE(object->id);
  EXPECT_TRUE(object->enabled);
  EXPECT_EQ(object->secret_values.at("apiKey"), "k");

  // The array form is positional, in the member order of the request. Null in the sixth place
  // stands for no secret values, and the last element switches the account off.
  auto array = read_upsert_request(json::parse(R"(["id-1","openai","Mine","api_key",{"a":"b"},null,false])"));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->id, "id-1");
  EXPECT_EQ(array->non_secret_config.at("a"), "b");
  EXPECT_FALSE(array->enabled);

  // Refused in turn: a missing providerId, a config value that is a number instead of a string, an
  // array that stops after three elements, and a bare string.
  for (const char* bad : {R"({"displayName":"x","authKind":"api_key"})",
                          R"({"providerId":"openai","displayName":"x","authKind":"api_key","nonSecretConfig":{"a":1}})",
                          R"(["id","openai","x"])", R"("openai")"})
    EXPECT_FALSE(read_upsert_request(json::parse(bad))) << bad;
}

TEST(SecretPayloadTest, ReadsStrictlyAndWritesCompactly) {
  // An absent credential leaves no key in the text, while an empty values map is still written as
  // {}, as the next check shows.
  EXPECT_EQ(write_secret_payload({1, std::nullopt, {{"apiKey", "k"}}}), R"({"version":1,"values":{"apiKey":"k"}})");
  EXPECT_EQ(write_secret_payload({1, json{{"type", "oauth"}}, {}}),
            R"({"version":1,"credential":{"type":"oauth"},"values":{}})");
  // A credential holding JSON null is written like an absent one. The values come out in key
  // order, "a" before "b", whatever order they were given in.
  EXPECT_EQ(write_secret_payload({1, json(nullptr), {{"b", "2"}, {"a", "1"}}}), R"({"version":1,"values":{"a":"1","b":"2"}})");
  // Key order also holds inside the credential at each depth, so equal payloads give equal text;
  // array elements keep their own order.
  EXPECT_EQ(write_secret_payload({2, json{{"z", {{"y", 1.5}, {"x", -1}}}, {"a", json::array({true, nullptr})}}, {}}),
            R"({"version":2,"credential":{"a":[true,null],"z":{"x":-1,"y":1.5}},"values":{}})");

  struct Case {
    const char* text;
    bool parses;
    bool has_content;
  };
  // Content means that a credential or a value entry is present, not that it is useful:
  // {"apiKey":""} counts, a null credential does not. Reading refuses a missing version, a
  // repeated key and the version 300, and reports text that is not JSON as a failure instead of
  // throwing.
  const Case kCases[] = {
      {R"({"version":1})", true, false},
      {R"({"version":1,"credential":null,"values":{}})", true, false},
      {R"({"version":1,"credential":{"type":"api_key"},"values":{}})", true, true},
      {R"({"version":1,"values":{"apiKey":""}})", true, true},
      {R"([1,null,{"apiKey":"k"}])", true, true},
      {R"({"values":{"apiKey":"k"}})", false, false},
      {R"({"version":1,"version":1})", false, false},
      {R"({"version":300})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto payload = read_secret_payload(c.text);
    // ASSERT rather than EXPECT, so a case whose parse outcome is wrong ends the test before its
    // content is judged.
    ASSERT_EQ(payload.has_value(), c.parses);
    if (payload) {
      EXPECT_EQ(payload_has_content(*payload), c.has_content);
    }
  }
}

TEST(RequiredConfigTest, GivesTheValueUntrimmedOrNamesTheKey) {
  ProviderAccountSummary account;
  account.non_secret_config = {{"apiVersion", " v1 "}, {"blank", "  "}};
  // Blankness is judged on the trimmed text, but the caller gets the stored text: " v1 " keeps
  // both spaces.
  EXPECT_EQ(required_config(account, "apiVersion"), " v1 ");
  // A blank value and a missing key give the same error, so callers need not tell them apart.
  for (const char* key : {"blank", "missing"})
    EXPECT_EQ(required_config(account, key).error().display(), std::string("非法输入: Provider 配置缺少 ") + key);
}

}  // namespace
