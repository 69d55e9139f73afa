// The records a bug report carries besides the reporter's rings: the results
// of the connectivity check, the settings and sign-in state (presence flags
// only, never a token), the observability metadata, and the small sanitising
// helpers the report builders share. JSON forms are sorted maps with absent
// values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bug_report/records.hpp"
#include "config/app_settings.hpp"

namespace orvane::bug_report {

struct ConnectivityCheckEntry {
  std::string endpoint;
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};

struct SettingsSnapshot {
  std::string locale;
  std::string currency;
  std::string orvane_proxy_url;
  bool has_device_token = false;
  bool has_refresh_token = false;
  bool onboarding_completed = false;
};

struct AuthStateSnapshot {
  std::optional<std::string> user_email;
  bool has_device_token = false;
  bool has_refresh_token = false;
  std::optional<std::int64_t> access_token_expires_at;
  bool onboarding_completed = false;
};

struct ObservabilityMetadata {
  std::string schema_version;
  std::string report_trace_id;
  std::string service;
  std::string event_source;
  std::string trigger_kind;
  std::optional<std::string> current_page;
  std::string generated_at;
};

void to_json(nlohmann::json& out, const ConnectivityCheckEntry& entry);
void to_json(nlohmann::json& out, const SettingsSnapshot& snapshot);
void to_json(nlohmann::json& out, const AuthStateSnapshot& snapshot);
void to_json(nlohmann::json& out, const ObservabilityMetadata& metadata);

SettingsSnapshot build_settings_snapshot(const config::settings::AppSettings& settings);
AuthStateSnapshot build_auth_state(const config::settings::AppSettings& settings);

// Keeps only the structured-fault log entries; empties the other two lists.
void minimize_automatic_diagnostics(std::vector<DiagnosticLogEntry>& logs, std::vector<ApiResultEntry>& api_results,
                                    std::vector<ConnectivityCheckEntry>& connectivity);

// The same as sanitize_diagnostic_text.
std::string sanitize_text(std::string_view text);
std::optional<std::string> sanitize_optional_string(std::optional<std::string> text);
// Trimmed and sanitised; absent when absent or blank.
std::optional<std::string> clean_optional_id(const std::optional<std::string>& text);

// The operating system and the build's processor architecture, "linux-x86_64".
std::string_view platform_label();

}  // namespace orvane::bug_report
