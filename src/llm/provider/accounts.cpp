/*
 * Checks requests that add or change a provider account, and converts account records to and from
 * JSON. validate_account_request leads the checks: it takes the sign-in path or compares the
 * request with the catalog's definition, and on both paths validates the values that end up in
 * URLs. parse_url_shape breaks an endpoint down, and validate_endpoint judges it by the
 * lower-cased scheme and host. Nothing here keeps state between calls.
 */
#include "llm/provider/accounts.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "llm/provider/catalog.hpp"
#include "util/utf8.hpp"
#include "util/json_record.hpp"

namespace orvane::llm::provider {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

OrvaneError invalid(std::string message) { return OrvaneError::invalid_input(std::move(message)); }

// These tests do not depend on the locale, and bytes above 127 are neither letters nor digits.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

std::optional<UrlShape> parse_url_shape(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  UrlShape url;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(ascii_lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  bool special = is_special_scheme(url.scheme);
  if (url.scheme == "file") {
    // Without the two slashes a file URL has no authority, so host stays unset.
    if (!rest.starts_with("//")) return url;
    rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque path: no host
  }
  // The authority is cut off first, so an @ in the path or query is not taken for the end of a
  // user part. The last @ counts: a@b@c has the host c.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    // Parsing and printing back brings different spellings to one: [0:0:0:0:0:0:0:1] becomes
    // [::1], the form validate_endpoint compares with. Empty brackets fail here.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    inet_ntop(AF_INET6, &address, canonical.data(), canonical.size());
    url.host = "[" + std::string(canonical.data()) + "]";
  } else {
    // Splits at the last colon. An earlier one stays in host and is refused below, so a:b:80 does
    // not parse.
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    std::string lowered;
    for (char c : host) {
      if (std::strchr("#%/:<>?@[]^|", c) != nullptr) return std::nullopt;
      lowered.push_back(ascii_lower(c));
    }
    url.host = std::move(lowered);
  }
  // At most five digits keep stoul from overflowing; 65535 passes and 65536 does not. An empty
  // port after the colon is accepted.
  if (port.size() > 5) return std::nullopt;
  for (char c : port)
    if (!is_ascii_digit(c)) return std::nullopt;
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  // Special schemes other than file need a host; without one the URL does not parse.
  if (special && url.scheme != "file" && url.host->empty()) return std::nullopt;
  // A file URL with three slashes gets here with an empty host, which callers see as unset.
  if (url.host->empty()) url.host.reset();
  return url;
}

namespace {

bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// Encoded or not, "." and ".." are read as steps in a path.
bool is_single_path_segment(std::string_view text) { return text != "." && text != ".."; }

bool is_plain_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id)
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Values that the request targets and the agent's environment put into a
// host name or a path, wherever the request places them.
Result<void> validate_url_parts(const UpsertProviderAccountRequest& request) {
  struct Part {
    std::string_view key;
    bool (*valid)(std::string_view);
  };
  static constexpr Part kParts[] = {{"region", &is_valid_region},
                                    {"location", &is_valid_region},
                                    {"projectId", &is_valid_project_id},
                                    {"deployment", &is_single_path_segment}};
  // Both maps are searched, since a key may arrive in either. A blank value counts as not given
  // and passes here.
  for (const auto* map : {&request.non_secret_config, &request.secret_values}) {
    for (const auto& part : kParts) {
      auto it = map->find(std::string(part.key));
      if (it == map->end() || is_blank(it->second)) continue;
      if (!part.valid(it->second)) return fail(invalid("Provider 配置格式无效: " + std::string(part.key)));
    }
  }
  // Unlike the parts above, a blank baseUrl is not skipped: it fails as no valid URL.
  if (auto base = request.non_secret_config.find("baseUrl"); base != request.non_secret_config.end())
    return validate_endpoint(base->second);
  return {};
}

}  // namespace

BOOST_DESCRIBE_STRUCT(ProviderAccountSummary, (),
                      (id, provider_id, display_name, auth_kind, non_secret_config, enabled, verification_status,
                       last_tested_at, last_test_error_code, has_secret))
BOOST_DESCRIBE_STRUCT(UpsertProviderAccountRequest, (),
                      (id, provider_id, display_name, auth_kind, non_secret_config, secret_values, enabled))
BOOST_DESCRIBE_STRUCT(ProviderSecretPayload, (), (version, credential, values))
// An absent (or null) credential is left out of the stored document.
ORVANE_JSON_FIELDS(ProviderSecretPayload, {.member = "credential", .omitted = true})

namespace {

constexpr std::string_view kUpsertDefaults[] = {"nonSecretConfig", "secretValues", "enabled"};
constexpr std::string_view kPayloadDefaults[] = {"values"};

}  // namespace

ordered_json to_json(const ProviderAccountSummary& a) { return util::record_json(a); }

// Four elements reach from id to auth_kind, the last field without a default, so an array of that
// size or more may leave off the rest.
Result<UpsertProviderAccountRequest> read_upsert_request(const json& value) {
  // An array too short for the three required names is refused by its length
  // before any element is read.
  const auto form = value.is_array() && value.size() < 4 ? util::JsonForm::ObjectOrFullArray : util::JsonForm::ObjectOrArray;
  return util::read_record<UpsertProviderAccountRequest>(
      value, {.expected = "struct UpsertProviderAccountRequest", .form = form, .defaulted = kUpsertDefaults});
}

// The key style must stay the same as in read_secret_payload, or stored payloads no longer read
// back.
std::string write_secret_payload(const ProviderSecretPayload& p) {
  return util::record_json(p, util::JsonKeys::Snake).dump();
}

Result<ProviderSecretPayload> read_secret_payload(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  return util::read_record<ProviderSecretPayload>(*parsed, {.expected = "struct ProviderSecretPayload",
                                                             .form = util::JsonForm::ObjectOrFullArray,
                                                             .keys = util::JsonKeys::Snake,
                                                             .defaulted = kPayloadDefaults});
}

// A credential that is present counts even when its text is empty.
bool payload_has_content(const ProviderSecretPayload& p) { return p.credential.has_value() || !p.values.empty(); }

// The marker must be exactly "true". The provider id is checked for form alone, not against the
// catalog: 1 to 96 ASCII letters, digits, hyphens, dots or underscores.
bool is_signin_account_request(const UpsertProviderAccountRequest& r) {
  auto marker = r.non_secret_config.find(std::string(kSignInMarkerKey));
  return marker != r.non_secret_config.end() && marker->second == "true" &&
         (r.auth_kind == "oauth" || r.auth_kind == "api_key") && is_plain_provider_id(r.provider_id);
}

Result<void> validate_account_request(const UpsertProviderAccountRequest& r, bool allow_signin) {
  if (is_blank(r.display_name)) return fail(invalid("账号名称不能为空"));
  // Sign-in accounts leave here, before the catalog lookup and its field rules, but their URL
  // values are still checked. Without allow_signin, a marked request is held to the catalog like
  // the others.
  if (allow_signin && is_signin_account_request(r)) return validate_url_parts(r);

  auto definition = provider_definition(r.provider_id);
  if (!definition) return fail(invalid("不支持的 LLM Provider"));
  if (r.auth_kind != definition->auth_kind) return fail(invalid("Provider 认证类型不匹配"));
  if (auto parts = validate_url_parts(r); !parts) return parts;
  // The plain configuration is stored and answered in the clear.
  for (const auto& f : definition->fields) {
    if (f.secret && r.non_secret_config.contains(f.key))
      return fail(OrvaneError::validation("密钥字段不能放在普通配置中：" + f.label));
  }
  for (const auto& f : definition->fields) {
    // Secret fields are passed over, so a missing required secret is not reported by this loop.
    if (f.secret || !f.required) continue;
    auto it = r.non_secret_config.find(f.key);
    if (it == r.non_secret_config.end() || is_blank(it->second)) return fail(invalid("缺少字段：" + f.label));
  }
  // Compares presence alone: both or neither passes, and just one of the two is refused.
  if (r.provider_id == "bedrock_sigv4" &&
      r.secret_values.contains("accessKeyId") != r.secret_values.contains("secretAccessKey"))
    return fail(invalid("AWS Access Key ID 与 Secret Access Key 必须同时填写"));
  return {};
}

// The host is compared by its exact text after parsing. LOCALHOST over plain HTTP passes because
// the parser lower-cases it, another machine's name needs HTTPS, and a URL without a host fails
// under either scheme.
Result<void> validate_endpoint(std::string_view endpoint) {
  auto url = parse_url_shape(endpoint);
  if (!url) return fail(invalid("Provider 端点不是有效 URL"));
  if (!url->host) return fail(invalid("Provider 端点缺少主机名"));
  if (url->scheme == "https") return {};
  if (url->scheme == "http" && (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]"))
    return {};
  return fail(invalid("远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]"));
}

// A blank value counts as missing, but a usable one is returned untrimmed.
Result<std::string> required_config(const ProviderAccountSummary& account, std::string_view key) {
  auto it = account.non_secret_config.find(std::string(key));
  if (it == account.non_secret_config.end() || is_blank(it->second))
    return fail(invalid("Provider 配置缺少 " + std::string(key)));
  return it->second;
}

// Upper case, dots and slashes are refused, so the value cannot add a host label or a path step:
// us-east-1 passes, us.east and us/east do not.
bool is_valid_region(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(c >= 'a' && c <= 'z') && !is_ascii_digit(c) && c != '-') return false;
  return true;
}

// The first character must be a lower-case letter. Dots and colons are allowed after it, so
// a.b:app-1 passes while 1app and a/b fail.
bool is_valid_project_id(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text)
    if (!(c >= 'a' && c <= 'z') && !is_ascii_digit(c) && c != '-' && c != '.' && c != ':') return false;
  return true;
}

// An absent value becomes an explicit null, which stays distinct from an empty string.
json option_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace orvane::llm::provider
