/*
 * Builds request URLs from account settings and refuses settings that do not fit their place in
 * the URL. Host parts such as a region are checked and inserted unchanged, path parts are
 * percent-encoded, and the Azure version is form-encoded as a query value. Failures come back as
 * invalid-input errors that name the setting or the endpoint, not the value.
 */
#include "llm/provider/request_urls.hpp"

#include <fmt/format.h>

namespace orvane::llm::provider {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Differs from percent_encode_segment in three characters: a space becomes "+", "~" is encoded and
// "*" is kept. "a b~*" gives "a+b%7E*".
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') out.push_back('+');
    else if (is_unreserved(c) && c != '~') out.push_back(static_cast<char>(c));
    else if (c == '*') out.push_back('*');
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

OrvaneError bad_setting(std::string_view key) {
  return OrvaneError::invalid_input("Provider 配置格式无效: " + std::string(key));
}

std::optional<std::string> setting(const ProviderAccountSummary& account, std::string_view key) {
  auto it = account.non_secret_config.find(std::string(key));
  if (it == account.non_secret_config.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  // Reading bytes as unsigned keeps values from 0x80 up at two hex digits, so UTF-8 text is
  // encoded byte by byte. "a/b c" gives "a%2Fb%20c".
  for (unsigned char c : text) {
    if (is_unreserved(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<std::optional<std::string>> endpoint_for_account(const ProviderAccountSummary& account) {
  if (account.provider_id == "bedrock_sigv4") {
    // The default applies only when the key is absent; an empty stored value goes to the check as
    // it is.
    std::string region = setting(account, "region").value_or("us-east-1");
    if (!is_valid_region(region)) return fail(bad_setting("region"));
    return std::optional<std::string>("https://bedrock-runtime." + region + ".amazonaws.com/");
  }
  if (account.provider_id == "vertex") {
    auto project = required_config(account, "projectId");
    if (!project) return fail(project.error());
    if (!is_valid_project_id(*project)) return fail(bad_setting("projectId"));
    std::string location = setting(account, "location").value_or("global");
    if (!is_valid_region(location)) return fail(bad_setting("location"));
    std::string path = "/v1/projects/" + percent_encode_segment(*project) + "/locations/" + location + "/";
    // The global location uses the host without a location prefix, but the path still names it.
    if (location == "global") return std::optional<std::string>("https://aiplatform.googleapis.com" + path);
    return std::optional<std::string>("https://" + location + "-aiplatform.googleapis.com" + path);
  }
  auto base = setting(account, "baseUrl");
  if (!base) return std::optional<std::string>{};
  if (auto valid = validate_endpoint(*base); !valid) return fail(valid.error());
  if (!base->ends_with('/')) base->push_back('/');
  return base;
}

Result<std::string> azure_chat_completions_url(std::string_view base_url, std::string_view deployment,
                                               std::string_view api_version) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment.
  // Both are put back at the end: a base ending in "?k=1#f" with version "v" gives the query
  // "k=1&api-version=v" followed by "#f".
  std::string_view fragment;
  if (auto hash = base_url.find('#'); hash != std::string_view::npos) {
    fragment = base_url.substr(hash);
    base_url = base_url.substr(0, hash);
  }
  std::string_view query;
  if (auto mark = base_url.find('?'); mark != std::string_view::npos) {
    query = base_url.substr(mark + 1);
    base_url = base_url.substr(0, mark);
  }
  auto shape = parse_url_shape(base_url);
  if (!shape) return fail(OrvaneError::invalid_input("Azure Endpoint 不是有效 URL"));
  if (!shape->host) return fail(OrvaneError::invalid_input("Azure Endpoint 不能作为基础 URL"));
  // "." and ".." would be read as path steps even when encoded.
  if (deployment == "." || deployment == "..") return fail(bad_setting("deployment"));
  while (base_url.ends_with('/')) base_url.remove_suffix(1);

  std::string url(base_url);
  url += "/openai/deployments/" + percent_encode_segment(deployment) + "/chat/completions?";
  if (!query.empty()) url += std::string(query) + "&";
  url += "api-version=" + form_encode(api_version);
  url += fragment;
  return url;
}

}  // namespace orvane::llm::provider
