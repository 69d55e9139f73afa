// The application settings record: one per installation, stored as one JSON
// text (see ConfigService) and shown to the page without its secrets. The
// JSON form is fixed: all 26 keys in declaration order, absent optionals as
// null, no white space. Reading is lenient about unknown keys and strict about
// everything else: a repeated key, a wrong type, an out-of-range number or a
// missing required key fails the whole read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/permission_mode.hpp"
#include "contracts/error.hpp"

namespace orvane::config::settings {

struct AppSettings {
  std::uint64_t settings_revision = 0;
  std::string install_id;
  std::string locale = "zh-CN";
  std::string currency = "USD";
  std::string date_format = "YYYY-MM-DD";
  std::string number_separator = ",";
  std::string decimal_separator = ".";
  std::string orvane_proxy_url;
  std::optional<std::string> device_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> access_token_expires_at;  // Unix seconds
  std::optional<std::int64_t> auth_session_expires_at;  // Unix seconds
  std::optional<std::string> user_email;
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> display_name_confirmed_at;
  bool onboarding_completed = false;
  bool post_signup_onboarding_required = false;
  bool post_signup_onboarding_completed = false;
  std::optional<std::string> onboarding_role;
  std::optional<std::string> onboarding_primary_use_case;
  std::optional<std::string> onboarding_project_source;
  std::optional<std::string> onboarding_first_action;
  bool auto_process_on_file_drop = true;
  chat::ChatPermissionMode agent_permission_mode = chat::ChatPermissionMode::FullAccess;
  std::uint32_t max_concurrent_nodes = 16;

  // A new record: no account, a fresh install id on every call.
  static AppSettings defaults();

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A new random UUID v4, hyphenated lower-case.
std::string install_id_default();
// The built-in cloud API base URL (HTTPS, no trailing slash).
std::string orvane_proxy_url_default();

// The record as an ordered JSON object, keys in declaration order.
nlohmann::ordered_json write_json(const AppSettings& settings);
// The compact text of write_json; fails (Serialization) on a text field that
// is not valid UTF-8.
Result<std::string> write_json_text(const AppSettings& settings);

// From a JSON object, or an array of the values in declaration order.
// Failures are Serialization errors with the JSON reader's texts.
Result<AppSettings> read_json(const nlohmann::json& value);
// From JSON text; the object's keys are taken in their written order and
// nothing but white space may follow the value.
Result<AppSettings> read_json_text(std::string_view text);

}  // namespace orvane::config::settings
