// The account's sign-in state: eight optional fields of the settings record
// (tokens, expiries, user, confirmed display name), what a sign-in or refresh
// answer of the cloud stores there, the claims read from the access token, and
// the start-up status check that ends an expired session. Nothing is written
// before an answer has been fully checked, so a refused answer leaves the
// stored state as it was.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/http_failure.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::config {
class ConfigService;
namespace settings {
struct AppSettings;
}
}  // namespace orvane::config

namespace orvane::auth {

// The signed-in user as the sign-in commands answer the page.
struct AuthResult {
  std::string user_id;
  std::string user_email;
  std::int64_t access_token_expires_at = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> display_name_confirmed_at;
  std::string profile_status;
  std::optional<std::string> display_name_suggestion;
  // False when the credential store refused the tokens: the session then
  // lives in this process only and ends with it.
  bool session_persisted = true;
};
void to_json(nlohmann::ordered_json& j, const AuthResult& result);

struct AuthStatus {
  bool is_authenticated = false;
  bool onboarding_completed = false;
  bool post_signup_onboarding_required = false;
  bool post_signup_onboarding_completed = false;
  std::optional<std::string> user_email;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> display_name_confirmed_at;
  std::string profile_status;
};
void to_json(nlohmann::ordered_json& j, const AuthStatus& status);

// Claims of a three-part JWT whose payload is strict unpadded base64url JSON;
// the signature is not examined (the claims only serve local bookkeeping).
std::optional<std::int64_t> extract_i64_claim(std::string_view token, std::string_view claim);
std::optional<std::int64_t> extract_exp(std::string_view token);
std::optional<std::string> extract_string_claim(std::string_view token, std::string_view claim);

// Current UTC time in whole Unix seconds.
std::int64_t now_unix_seconds();
// Sign-in session ends: 7 days, or 12 hours for a sign-in without "remember".
std::int64_t login_session_expires_at(bool remember);
std::int64_t remembered_session_expires_at();

// Stores a sign-in answer (with a session end) or a refresh answer (without
// one, which keeps the session end and must name the same user).
runtime::Task<Result<void>> persist_tokens(config::ConfigService& cfg, const nlohmann::json& answer,
                                           std::optional<std::int64_t> session_end);
// The refresh's store: the answer is kept only while the stored refresh token
// is still the one that was spent, and is applied again on a fresh copy when
// another setting was saved meanwhile.
runtime::Task<Result<void>> persist_refreshed_tokens(config::ConfigService& cfg, const nlohmann::json& answer,
                                                     std::optional<std::string> spent_refresh_token);
AuthResult auth_result_from_response(const nlohmann::json& answer);
// The answer of a sign-in whose tokens `persist_tokens` has just stored.
AuthResult signed_in_result(const config::ConfigService& cfg, const nlohmann::json& answer);
// Empties the eight sign-in fields of the caller's copy; saving is the caller's.
void clear_auth_settings(config::settings::AppSettings& settings);

runtime::Task<std::expected<AuthStatus, ClientFaultV1>> check_auth_status(config::ConfigService& cfg);

}  // namespace orvane::auth
