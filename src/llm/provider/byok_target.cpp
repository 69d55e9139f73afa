#include "llm/provider/byok_target.hpp"

#include <fmt/format.h>

#include "llm/provider/service.hpp"

namespace orvane::llm::provider {

namespace {

namespace cc = chat_client;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

const std::string* config_value(const ProviderAccountSummary& account, std::string_view key) {
  auto it = account.non_secret_config.find(std::string(key));
  return it == account.non_secret_config.end() ? nullptr : &it->second;
}

OrvaneError missing_setting(std::string_view key) {
  return OrvaneError::invalid_input(fmt::format("Provider 配置缺少 {}", key));
}

// Percent-encodes one URL path segment ("/" and "%" included).
std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                  c == '{' || c == '}' || c == '/' || c == '%';
    if (encode) out += fmt::format("%{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Result<cc::RequestOverride> azure_request_override(const ProviderAccountSummary& account, const StringMap& secret_values) {
  const auto* base_value = config_value(account, "baseUrl");
  if (!base_value || blank(*base_value)) return fail(missing_setting("baseUrl"));
  std::string base = *base_value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto* deployment = config_value(account, "deployment");
  if (!deployment || blank(*deployment)) return fail(missing_setting("deployment"));
  auto version = required_config(account, "apiVersion");
  if (!version) return fail(version.error());
  auto key = secret_values.find("apiKey");
  if (key == secret_values.end()) return fail(OrvaneError::invalid_input("Azure OpenAI API Key 不存在"));

  auto scheme = base.find(':');
  if (scheme == std::string::npos || scheme == 0) return fail(OrvaneError::invalid_input("Azure Endpoint 不是有效 URL"));
  for (std::size_t i = 0; i < scheme; ++i) {
    char c = base[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail(OrvaneError::invalid_input("Azure Endpoint 不是有效 URL"));
  }
  // Only a URL with an authority ("scheme://host") takes path segments.
  if (base.compare(scheme, 3, "://") != 0) return fail(OrvaneError::invalid_input("Azure Endpoint 不能作为基础 URL"));
  auto authority_start = scheme + 3;
  auto path_start = base.find_first_of("/?#", authority_start);
  if (path_start == authority_start || (path_start == std::string::npos && base.size() == authority_start))
    return fail(OrvaneError::invalid_input("Azure Endpoint 不是有效 URL"));
  std::string head = base.substr(0, path_start == std::string::npos ? base.size() : path_start);
  std::string rest = path_start == std::string::npos ? std::string() : base.substr(path_start);
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  std::string query = rest.find('?') == std::string::npos ? std::string() : rest.substr(rest.find('?') + 1);
  if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (std::string_view segment : {std::string_view("openai"), std::string_view("deployments"),
                                   std::string_view(*deployment), std::string_view("chat"), std::string_view("completions")})
    path += "/" + encode_path_segment(segment);
  if (!query.empty()) query += '&';
  query += "api-version=" + form_encode(*version);
  return cc::RequestOverride{head + path + "?" + query,
                             {{"api-key", key->second}, {"content-type", "application/json"}}};
}

Result<std::optional<std::string>> endpoint_for_account(const ProviderAccountSummary& account) {
  if (account.provider_id == "bedrock_sigv4") {
    const auto* region = config_value(account, "region");
    return std::optional<std::string>(
        fmt::format("https://bedrock-runtime.{}.amazonaws.com/", region ? *region : std::string("us-east-1")));
  }
  if (account.provider_id == "vertex") {
    const auto* project = config_value(account, "projectId");
    if (!project || blank(*project)) return fail(missing_setting("projectId"));
    const auto* location_value = config_value(account, "location");
    std::string location = location_value ? *location_value : "global";
    if (location == "global")
      return std::optional<std::string>(
          fmt::format("https://aiplatform.googleapis.com/v1/projects/{}/locations/global/", *project));
    return std::optional<std::string>(fmt::format("https://{}-aiplatform.googleapis.com/v1/projects/{}/locations/{}/",
                                                  location, *project, location));
  }
  const auto* base = config_value(account, "baseUrl");
  if (!base) return std::optional<std::string>{};
  if (auto valid = validate_endpoint(*base); !valid) return fail(valid.error());
  return std::optional<std::string>(base->ends_with('/') ? *base : *base + "/");
}

runtime::Task<Result<ResolvedByokTarget>> resolve_byok_target(LlmProviderService& service,
                                                              const ProviderAccountSummary& account,
                                                              std::string model_id,
                                                              std::shared_ptr<http::Client> http) {
  if (!account.enabled) co_return fail(OrvaneError::invalid_input("LLM Provider 账号已停用"));
  auto definition = provider_definition(account.provider_id);
  if (!definition) co_return fail(OrvaneError::invalid_input("不支持的 LLM Provider"));
  auto kind = adapter_kind_for(account.provider_id);
  if (!kind) co_return fail(kind.error());

  cc::AuthData auth = cc::NoAuth{};
  StringMap secret_values;
  if (account.auth_kind != "aws_default_chain" && account.auth_kind != "none") {
    auto secret = service.secrets().get(secret_ref_for(account.id));
    if (!secret) co_return fail(secret.error());
    if (!*secret) co_return fail(OrvaneError::invalid_input("LLM 凭证不存在，请重新填写。"));
    auto payload = read_secret_payload(**secret);
    if (!payload) co_return fail(payload.error());
    secret_values = payload->values;
    if (auto it = secret_values.find("apiKey"); it != secret_values.end()) auth = cc::ApiKey{it->second};
    else if (auto token = secret_values.find("accessToken"); token != secret_values.end()) auth = cc::ApiKey{token->second};
  }
  if (account.provider_id == "azure_openai") {
    auto override_auth = azure_request_override(account, secret_values);
    if (!override_auth) co_return fail(override_auth.error());
    auth = std::move(*override_auth);
  }
  auto endpoint = endpoint_for_account(account);
  if (!endpoint) co_return fail(endpoint.error());
  auto bare = strip_provider_namespace(model_id);
  auto adapter = *kind;

  cc::TargetResolver resolver = [endpoint = *endpoint, auth, adapter, bare](cc::ServiceTarget target) {
    if (endpoint) target.endpoint = *endpoint;
    target.auth = auth;
    target.kind = adapter;
    target.model = bare;
    return target;
  };
  co_return ResolvedByokTarget{*endpoint,
                               std::move(auth),
                               namespaced_model(account.provider_id, model_id),
                               std::move(*definition),
                               std::make_shared<cc::ChatClient>(std::move(http), std::move(resolver)),
                               *kind};
}

}  // namespace orvane::llm::provider
