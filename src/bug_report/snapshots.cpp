/*
 * Builds the settings and sign-in records of a bug report, gives the report's records their JSON
 * form and reduces what an automatic report carries. The builders turn the device and refresh
 * tokens into mere presence flags, and the to_json overloads let the report code put the records
 * straight into a JSON value. The helpers at the end clean optional texts and name the platform.
 */
#include "bug_report/snapshots.hpp"

#include <algorithm>

#include "bug_report/sanitize.hpp"
#include "util/json_record.hpp"

namespace orvane::bug_report {

// Boost.Describe knows only the members listed here: a field added to one of these structs must be
// added to its list as well, or code working from the description does not see it.
BOOST_DESCRIBE_STRUCT(ConnectivityCheckEntry, (), (endpoint, ok, status_code, latency_ms, error))
BOOST_DESCRIBE_STRUCT(SettingsSnapshot, (),
                      (locale, currency, orvane_proxy_url, has_device_token, has_refresh_token, onboarding_completed))
BOOST_DESCRIBE_STRUCT(AuthStateSnapshot, (),
                      (user_email, has_device_token, has_refresh_token, access_token_expires_at, onboarding_completed))
BOOST_DESCRIBE_STRUCT(ObservabilityMetadata, (),
                      (schema_version, report_trace_id, service, event_source, trigger_kind, current_page,
                       generated_at))

void to_json(nlohmann::json& out, const ConnectivityCheckEntry& entry) {
  util::write_record(out, entry, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const SettingsSnapshot& snapshot) {
  util::write_record(out, snapshot, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const AuthStateSnapshot& snapshot) {
  util::write_record(out, snapshot, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const ObservabilityMetadata& metadata) {
  util::write_record(out, metadata, util::JsonKeys::Snake);
}

SettingsSnapshot build_settings_snapshot(const config::settings::AppSettings& settings) {
  // Filled by position, so the order must follow the struct; two swapped neighbours of the same
  // type would still compile.
  return {settings.locale,
          settings.currency,
          settings.orvane_proxy_url,
          settings.device_token.has_value(),
          settings.refresh_token.has_value(),
          settings.onboarding_completed};
}

AuthStateSnapshot build_auth_state(const config::settings::AppSettings& settings) {
  return {settings.user_email, settings.device_token.has_value(), settings.refresh_token.has_value(),
          settings.access_token_expires_at, settings.onboarding_completed};
}

void minimize_automatic_diagnostics(std::vector<DiagnosticLogEntry>& logs, std::vector<ApiResultEntry>& api_results,
                                    std::vector<ConnectivityCheckEntry>& connectivity) {
  // The predicate picks what to remove: an entry without an "event" text, or with another event,
  // goes. The type tests come first because get_ref throws on a value that is not a string.
  std::erase_if(logs, [](const DiagnosticLogEntry& entry) {
    auto it = entry.fields.is_object() ? entry.fields.find("event") : entry.fields.end();
    return !(entry.fields.is_object() && it != entry.fields.end() && it->is_string() &&
             it->get_ref<const std::string&>() == "desktop_structured_fault");
  });
  api_results.clear();
  connectivity.clear();
}

std::string sanitize_text(std::string_view text) { return sanitize_diagnostic_text(text); }

std::optional<std::string> sanitize_optional_string(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return sanitize_diagnostic_text(*text);
}

std::optional<std::string> clean_optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimming comes before the test, so a text of blanks gives absent and " a1 " is sanitised as
  // "a1".
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return sanitize_diagnostic_text(trimmed);
}

std::string_view platform_label() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace orvane::bug_report
