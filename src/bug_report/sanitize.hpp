// The diagnostic sanitisers: every text and field that the diagnostics log, the
// bug reporter and bug reports store passes through here first. Texts go
// through the diagnostic redaction rules and a cap of 16,000 characters; a
// field whose name looks sensitive loses its value whatever it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "io/redaction.hpp"
#include "util/utf8.hpp"

namespace orvane::bug_report {

inline constexpr std::size_t kDiagnosticTextCap = 16'000;
inline constexpr std::string_view kTruncatedMarker = "...[TRUNCATED]";
inline constexpr std::string_view kRedactedUserData = "[REDACTED_USER_DATA]";

// Diagnostic redaction rules, then the first 16,000 characters and the marker
// when the result is longer. Bytes that are not valid UTF-8 become U+FFFD.
std::string sanitize_diagnostic_text(std::string_view text);
// The same for a valid UTF-8 text (not checked again) whose settled ranges each hold part of some
// text's rules output (see io::redaction::apply_diagnostic_rules_around).
std::string sanitize_valid_diagnostic_text_around(std::string_view valid_text,
                                                  std::span<const io::redaction::Span> settled);

// By the name's ASCII letters and digits, lower-cased: "Error-Code" and
// "errorCode" are the same name.
bool is_sensitive_diagnostic_field_name(std::string_view name);

// A sensitive name gives "[REDACTED_USER_DATA]"; otherwise a string is
// sanitised and any other value is kept.
nlohmann::json sanitize_diagnostic_field_value(std::string_view name, nlohmann::json value);
std::string sanitize_diagnostic_field_text(std::string_view name, std::string_view text);

// A sanitised field text and the length of its start that is the rules' own
// output: all but a cap marker, none for a redacted value or a kept id.
struct SanitisedFieldText {
  std::string text;
  std::size_t rules_output = 0;
};
SanitisedFieldText sanitize_diagnostic_field_text_parts(std::string_view name, std::string_view text);

using util::trim_white_space;

}  // namespace orvane::bug_report
