// Provider accounts as records: the summary every reader sees, the save
// request with its validation, the secret document kept in the credential
// store, and the checks on values that later become part of a URL (endpoints,
// cloud regions, locations and project ids). A summary never carries a
// secret; `hasSecret` only says whether the credential store holds one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"

namespace orvane::llm::provider {

using StringMap = std::map<std::string, std::string>;

// The key that marks an account made by the agent runtime's own sign-in.
inline constexpr std::string_view kSignInMarkerKey = "piOfficial";

struct ProviderAccountSummary {
  std::string id;
  std::string provider_id;
  std::string display_name;
  std::string auth_kind;
  StringMap non_secret_config;
  bool enabled = true;
  std::string verification_status = "unverified";
  std::optional<std::string> last_tested_at;
  std::optional<std::string> last_test_error_code;
  bool has_secret = false;
};

struct UpsertProviderAccountRequest {
  std::optional<std::string> id;
  std::string provider_id;
  std::string display_name;
  std::string auth_kind;
  StringMap non_secret_config;
  StringMap secret_values;
  bool enabled = true;
};

struct ProviderSecretPayload {
  std::uint8_t version = 1;
  std::optional<nlohmann::json> credential;  // the agent credential; null reads as absent
  StringMap values;
};

nlohmann::ordered_json to_json(const ProviderAccountSummary& account);
// An object with camelCase keys (unknown keys ignored) or an array of the
// seven values in declaration order.
Result<UpsertProviderAccountRequest> read_upsert_request(const nlohmann::json& value);

// Compact JSON: `version`, `credential` only when present, `values`.
std::string write_secret_payload(const ProviderSecretPayload& payload);
// Strict: an object or a three-element array; `version` is required.
Result<ProviderSecretPayload> read_secret_payload(std::string_view text);
// Holds something usable: a credential or at least one value.
bool payload_has_content(const ProviderSecretPayload& payload);

// Whether the request is an agent sign-in account (the marker set to "true",
// auth kind "oauth" or "api_key", a plain provider id of 1 to 96 bytes).
bool is_signin_account_request(const UpsertProviderAccountRequest& request);
// The checks of a save. `allow_signin` admits agent sign-in accounts without
// a catalog entry; only the sign-in service passes true.
Result<void> validate_account_request(const UpsertProviderAccountRequest& request, bool allow_signin);
// Scheme (lower-cased) and host of a URL, read as a browser would for these
// two parts; a host is lower-cased and IPv6 hosts are in canonical form.
// Text a second parser might read differently (backslashes, blanks, control
// characters, percent signs in the host) does not parse, so the host checked
// is the host a client connects to.
struct UrlShape {
  std::string scheme;
  std::optional<std::string> host;  // none for a URL that cannot take a path
};
std::optional<UrlShape> parse_url_shape(std::string_view text);

// https anywhere; http only to localhost, 127.0.0.1 or [::1].
Result<void> validate_endpoint(std::string_view endpoint);
// The value when not blank (returned untrimmed), else "Provider 配置缺少 <key>".
Result<std::string> required_config(const ProviderAccountSummary& account, std::string_view key);

// Cloud regions and locations: lower-case letters, digits and "-" only, so
// they cannot change the host they are put into.
bool is_valid_region(std::string_view text);
// Google Cloud project ids: a lower-case letter, then lower-case letters,
// digits, "-", "." or ":" (domain-scoped ids); never "." or "..".
bool is_valid_project_id(std::string_view text);

// A JSON string for a present text, JSON null for none.
nlohmann::json option_json(const std::optional<std::string>& text);

}  // namespace orvane::llm::provider
