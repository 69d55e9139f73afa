/*
 * Turns a provider account and its secret values into what the agent process reads: a set of
 * environment variables and a credential object. The account's catalog id is first mapped to the
 * agent's provider name, which then selects rows of one table; each row names a setting and the
 * variable it fills. The API-key credential embeds that environment, and the conversion of older
 * secrets either builds an OAuth object itself or hands over to the API-key form. Nothing is kept
 * between calls.
 */
#include "llm/provider/agent_credentials.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "util/utf8.hpp"

namespace orvane::llm::provider {

namespace {

constexpr std::string_view kAgentCredentialsLogTarget = "orvane::llm::provider";

// `provider` holds the agent's name, not the catalog id, so a row written with "vertex" would
// never match. Rows without a fourth value leave `valid` null and skip the format check.
struct EnvironmentRow {
  std::string_view provider;
  std::string_view key;
  std::string_view variable;
  bool (*valid)(std::string_view) = nullptr;  // a format the value must have
};

constexpr EnvironmentRow kEnvironmentRows[] = {
    {"google-vertex", "projectId", "GOOGLE_CLOUD_PROJECT", &is_valid_project_id},
    {"google-vertex", "location", "GOOGLE_CLOUD_LOCATION", &is_valid_region},
    {"google-vertex", "serviceAccountPath", "GOOGLE_APPLICATION_CREDENTIALS"},
    {"azure-openai-responses", "baseUrl", "AZURE_OPENAI_BASE_URL"},
    {"azure-openai-responses", "apiVersion", "AZURE_OPENAI_API_VERSION"},
    {"amazon-bedrock", "profile", "AWS_PROFILE"},
    {"amazon-bedrock", "region", "AWS_REGION", &is_valid_region},
    {"amazon-bedrock", "accessKeyId", "AWS_ACCESS_KEY_ID"},
    {"amazon-bedrock", "secretAccessKey", "AWS_SECRET_ACCESS_KEY"},
    {"amazon-bedrock", "sessionToken", "AWS_SESSION_TOKEN"},
};

const std::string* find(const StringMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// Presence decides, not content: the first key present wins even when empty.
const std::string* first_present(const StringMap& map, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the priority: with {"access", "accessToken"}, a stored "access" hides
  // "accessToken".
  for (auto key : keys)
    if (const auto* value = find(map, key)) return value;
  return nullptr;
}

std::int64_t parse_expires(const std::string* text) {
  // Zero stands for every unusable input: absent, empty, malformed or too large for 64 bits.
  // "1700" and "+1700" both give 1700, while "1700x" gives 0.
  if (text == nullptr || text->empty()) return 0;
  std::string_view digits = *text;
  bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // `from_chars` takes a leading minus but no plus, so the plus is stripped by hand; without this
  // test "+-5" would be read as -5.
  if (digits.empty() || (plus && digits.front() == '-')) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checking `end` rejects trailing text, which `from_chars` alone would accept after a valid
  // number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

std::string canonical_pi_provider_id(std::string_view provider_id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"gemini", "google"},
      {"vertex", "google-vertex"},
      {"open_router", "openrouter"},
      {"bedrock_api", "amazon-bedrock"},
      {"bedrock_sigv4", "amazon-bedrock"},
      {"azure_openai", "azure-openai-responses"},
  };
  // Both Bedrock ids map to one name, so the result can't be turned back into a catalog id.
  for (auto [id, name] : kNames)
    if (id == provider_id) return std::string(name);
  return std::string(provider_id);
}

EnvironmentMap pi_provider_environment(const ProviderAccountSummary& account, const StringMap& secret_values) {
  std::string provider = canonical_pi_provider_id(account.provider_id);
  EnvironmentMap env;
  for (const auto& row : kEnvironmentRows) {
    if (row.provider != provider) continue;
    const std::string* value = find(secret_values, row.key);
    // The settings are consulted only when the secret key is absent; a present but blank secret
    // value ends the lookup and sets nothing.
    if (value == nullptr) value = find(account.non_secret_config, row.key);
    if (value == nullptr || util::trim_white_space(*value).empty()) continue;
    // The check sees the untrimmed value, the same text that is exported below. The warning
    // carries the key and account id but not the value.
    if (row.valid != nullptr && !row.valid(*value)) {
      logging::warn(kAgentCredentialsLogTarget, "Provider 账号配置格式无效，未传给 Agent",
                    {{"account_id", account.id}, {"key", std::string(row.key)}});
      continue;
    }
    env[std::string(row.variable)] = *value;
  }
  // Tests the catalog id because `provider` is "amazon-bedrock" for `bedrock_api` too, which must
  // not get a default profile.
  if (account.provider_id == "bedrock_sigv4" && !env.contains("AWS_PROFILE")) env["AWS_PROFILE"] = "default";
  return env;
}

nlohmann::json pi_environment_credential(const ProviderAccountSummary& account, const StringMap& secret_values) {
  nlohmann::json credential = {{"type", "api_key"}};
  if (const auto* key = first_present(secret_values, {"apiKey", "accessToken", "bearerToken"}))
    credential["key"] = *key;
  auto env = pi_provider_environment(account, secret_values);
  // "env" is left out rather than written as an empty object.
  if (!env.empty()) credential["env"] = env;
  return credential;
}

Result<nlohmann::json> pi_credential_from_legacy_values(const ProviderAccountSummary& account,
                                                        const StringMap& secret_values) {
  // Only the OAuth form can fail; the API-key form is returned even without a key.
  if (account.auth_kind != "oauth") return pi_environment_credential(account, secret_values);
  const auto* access = first_present(secret_values, {"access", "accessToken"});
  if (access == nullptr) return fail(OrvaneError::invalid_input("OAuth access token 不存在"));
  const auto* refresh = first_present(secret_values, {"refresh", "refreshToken"});
  if (refresh == nullptr) return fail(OrvaneError::invalid_input("OAuth refresh token 不存在"));
  return nlohmann::json{{"type", "oauth"},
                        {"access", *access},
                        {"refresh", *refresh},
                        {"expires", parse_expires(find(secret_values, "expires"))}};
}

Result<void> validate_pi_credential(const nlohmann::json& credential) {
  if (!credential.is_object()) return fail(OrvaneError::invalid_input("Pi Provider 凭证必须是对象"));
  auto type = credential.find("type");
  // The string test comes before the comparisons, so a missing or non-string "type" falls through
  // to the error.
  if (type != credential.end() && type->is_string() && (*type == "oauth" || *type == "api_key")) return {};
  return fail(OrvaneError::invalid_input("Pi Provider 凭证类型无效"));
}

}  // namespace orvane::llm::provider
