// The account profile (display name) and referral records, the display-name
// rules, and the four commands behind them: reading and updating the profile,
// marking onboarding done, and reading the user's own invitation. The settings
// keep a copy of the confirmed display name so the page can show it while the
// cloud is out of reach.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

struct AccountProfile {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> display_name_confirmed_at;
  std::optional<std::string> display_name_updated_at;
  std::string profile_status;
};
Result<AccountProfile> read_account_profile(const nlohmann::json& value);
void to_json(nlohmann::ordered_json& j, const AccountProfile& profile);

// The referral overview is passed to the page as the cloud sent it, checked
// against its record shape and rewritten with the record's members only.
Result<nlohmann::ordered_json> read_referral_overview(const nlohmann::json& value);

// Trimmed, inner white space collapsed to one blank, 1 to 40 characters, no
// control or line-separator characters; nothing when refused.
std::optional<std::string> normalize_local_display_name(std::string_view text);
std::optional<std::pair<std::string, std::string>> confirmed_profile_fields(const AccountProfile& profile);
std::optional<AccountProfile> cached_account_profile(const config::settings::AppSettings& settings);

runtime::Task<std::expected<AccountProfile, ClientFaultV1>> auth_get_profile(config::ConfigService& cfg,
                                                                             orvane::bug_report::BugReporter& reporter);
runtime::Task<std::expected<AccountProfile, ClientFaultV1>> auth_update_profile(config::ConfigService& cfg,
                                                                                orvane::bug_report::BugReporter& reporter,
                                                                                std::string_view display_name);
// Failures are the error's display text.
runtime::Task<std::expected<void, std::string>> mark_onboarding_completed(config::ConfigService& cfg);
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> referrals_get_me(config::ConfigService& cfg,
                                                                                   orvane::bug_report::BugReporter& reporter);

}  // namespace orvane::auth
