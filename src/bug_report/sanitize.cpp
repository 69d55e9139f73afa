/*
 * Redacts diagnostic texts and named field values. Field calls first judge the name, reduced to
 * lower-case ASCII letters and digits; a sensitive one loses its value without the text being
 * looked at. Other texts are made valid UTF-8, run through the redaction rules and only then cut,
 * so a match that straddles the cap is still seen whole. The tables are constant and the functions
 * share no mutable state.
 */
#include "bug_report/sanitize.hpp"

#include <algorithm>
#include <array>

#include "io/redaction.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::bug_report {

namespace {

// Names that look sensitive by their ending but carry only codes and ids.
constexpr std::array<std::string_view, 12> kNeverSensitive{
    "event",      "phase",      "elapsedms",  "errorcode",  "operation",     "appversion",
    "httpstatus", "incidentid", "sourcekind", "sqlitecode", "schemaversion", "retryafterseconds",
};

constexpr std::array<std::string_view, 41> kSensitiveNames{
    "err",         "sql",          "url",          "body",         "file",          "path",
    "token",       "email",        "error",        "cause",        "stack",         "query",
    "cookie",      "secret",       "prompt",       "output",       "detail",        "content",
    "details",     "preview",      "request",      "password",     "response",      "filename",
    "filepath",    "rawerror",     "sqlquery",     "endpoint",     "useremail",     "errorname",
    "workingdir",  "stacktrace",   "errordetail",  "projectname",  "projectpath",   "requestbody",
    "sessiontitle", "errormessage", "responsebody", "authorization", "componentstack",
};

// Compared with the end of the normalised name, so "last_error" is caught through "error". The
// match knows no word boundaries: "profile" ends with "file" and is redacted too.
constexpr std::array<std::string_view, 36> kSensitiveEndings{
    "args",    "arguments", "body",     "cause",    "command",  "content", "cookie",   "detail",  "details",
    "document", "email",    "endpoint", "err",      "error",    "file",    "filename", "filepath", "headers",
    "output",  "params",    "parameters", "password", "path",   "preview", "prompt",   "query",   "reason",
    "request", "response",  "secret",   "sql",      "stack",    "token",   "uri",      "url",     "workingdir",
};

bool contains(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Cuts a rules output longer than the cap and marks it; returns the length of
// what is left of the rules output.
std::size_t cap_diagnostic_text(std::string& out) {
  if (out.size() <= kDiagnosticTextCap) return out.size();  // bytes bound characters from above
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so a character counts once, at its lead byte.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // This lead byte starts character 16,001, so cutting here does not split a character. The
    // marker comes on top of the cap: a cut text has 16,014 characters.
    if (chars == kDiagnosticTextCap) {
      out.resize(i);
      out += kTruncatedMarker;
      return i;
    }
    ++chars;
  }
  // Over the cap in bytes but not in characters, such as 6,000 three-byte characters in 18,000
  // bytes: nothing is cut.
  return out.size();
}

SanitisedFieldText sanitize_with_output_size(std::string_view text) {
  // Stored texts end up in JSON, whose writer needs valid UTF-8.
  SanitisedFieldText out;
  out.text = util::is_valid_utf8(text)
                 ? io::redaction::apply_text_rules(io::redaction::diagnostic_rules(), text)
                 : io::redaction::apply_text_rules(io::redaction::diagnostic_rules(), util::to_valid_utf8(text));
  out.rules_output = cap_diagnostic_text(out.text);
  return out;
}

}  // namespace

std::string sanitize_diagnostic_text(std::string_view text) { return sanitize_with_output_size(text).text; }

std::string sanitize_valid_diagnostic_text_around(std::string_view valid_text,
                                                  std::span<const io::redaction::Span> settled) {
  std::string out = io::redaction::apply_diagnostic_rules_around(valid_text, settled);
  cap_diagnostic_text(out);
  return out;
}

bool is_sensitive_diagnostic_field_name(std::string_view name) {
  std::string normalised;
  normalised.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') normalised.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normalised.push_back(c);
  }
  // The exemptions are asked first so that they win over both other tables. A name without ASCII
  // letters or digits, such as "--", ends up empty and counts as not sensitive.
  if (normalised.empty() || contains(kNeverSensitive, normalised)) return false;
  if (contains(kSensitiveNames, normalised)) return true;
  return std::any_of(kSensitiveEndings.begin(), kSensitiveEndings.end(),
                     [&](std::string_view ending) { return normalised.ends_with(ending); });
}

nlohmann::json sanitize_diagnostic_field_value(std::string_view name, nlohmann::json value) {
  // Strings leave before the name check because the text path does its own. For other types a
  // sensitive name turns even a number or null into the placeholder string.
  if (value.is_string()) return sanitize_diagnostic_field_text(name, value.get_ref<const std::string&>());
  if (is_sensitive_diagnostic_field_name(name)) return std::string(kRedactedUserData);
  return value;
}

std::string sanitize_diagnostic_field_text(std::string_view name, std::string_view text) {
  return sanitize_diagnostic_field_text_parts(name, text).text;
}

SanitisedFieldText sanitize_diagnostic_field_text_parts(std::string_view name, std::string_view text) {
  // The name is judged before the id test, so a UUID in a field called "token" is still redacted.
  if (is_sensitive_diagnostic_field_name(name)) return {std::string(kRedactedUserData), 0};
  // A field that is exactly one of our ids stays whole: a digit run inside it
  // can look like a phone number to the text rules.
  if (util::is_uuid_v4(text)) return {std::string(text), 0};
  return sanitize_with_output_size(text);
}

}  // namespace orvane::bug_report
