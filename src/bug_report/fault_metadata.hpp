// Reading a structured desktop fault out of a log event's fields, and the
// strict readers it is built from: identifiers, versions, phases and numbers
// are accepted only in their exact forms, anything else reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::bug_report {

inline constexpr std::uint64_t kElapsedCapMs = 86'400'000;

struct DesktopFaultMetadata {
  std::optional<std::uint64_t> elapsed_ms;
  std::string error_code;
  std::string incident_id;  // lower-case hyphenated UUID
  std::string operation;
  std::string source_kind;
  std::string phase;
  std::optional<std::string> app_version;
  std::optional<std::int32_t> sqlite_code;
  std::optional<std::uint16_t> http_status;
};

// Trimmed; 1 to 96 bytes of ASCII letters, digits, ".", "_", ":" and "-".
std::optional<std::string> safe_diagnostic_identifier(std::string_view text);
// Trimmed; 1 to 64 bytes of ASCII letters, digits, ".", "+", "_" and "-".
std::optional<std::string> safe_app_version(std::string_view text);
// Trimmed; one of "startup", "command", "runtime", "update", "frontend".
std::optional<std::string> safe_desktop_fault_phase(std::string_view text);

// A signed 64-bit integer from a JSON integer or a decimal string.
std::optional<std::int64_t> diagnostic_number(const nlohmann::json& fields, std::string_view name);
// The member "elapsed_ms" as an unsigned 64-bit integer.
std::optional<std::uint64_t> diagnostic_nonnegative_number(const nlohmann::json& fields);

// A UUID in hyphenated, plain 32-digit, braced or URN form, either case,
// rewritten lower-case hyphenated; nothing for any other text (no trimming).
std::optional<std::string> parse_uuid(std::string_view text);

// True for the texts of the 32 desktop fault codes.
bool is_desktop_fault_code(std::string_view code);

std::optional<DesktopFaultMetadata> extract_desktop_fault_metadata(const nlohmann::json& fields);

// The minimal fields of a structured fault event.
nlohmann::json desktop_fault_log_fields(const DesktopFaultMetadata& metadata, std::string_view fallback_version);

}  // namespace orvane::bug_report
