/*
 * Checks the exact output of the diagnostic sanitizer for free text, field names and field values.
 * Text has invalid bytes repaired, private parts replaced by markers and its length capped. For a
 * field the name is judged first: a sensitive name loses its value whatever it holds, and other
 * names have their text put through the same rules. The last test covers trimming of Unicode white
 * space.
 */
#include <gtest/gtest.h>

#include "bug_report/sanitize.hpp"
#include "support/text.hpp"

using orvane::testing::repeated;

namespace bug_report = orvane::bug_report;
using nlohmann::json;

TEST(SanitizeDiagnosticTextTest, CapsAtSixteenThousandCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // "a " repeated 8000 times is exactly 16,000 characters and passes unchanged; one more character
  // is cut and the marker added, so a capped text is longer than the cap by the marker.
  const std::vector<Case> cases = {
      {repeated("a ", 8000), repeated("a ", 8000)},
      {repeated("a ", 8000) + "b", repeated("a ", 8000) + "...[TRUNCATED]"},
      {repeated("中", 16000), repeated("中", 16000)},  // characters, not bytes
      {repeated("中", 16001), repeated("中", 16000) + "...[TRUNCATED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(bug_report::sanitize_diagnostic_text(c.input), c.expected);
}

TEST(SanitizeDiagnosticTextTest, RedactsBeforeCapping) {
  // The URL shrinks to its marker, so the text ends up under the cap.
  std::string text = "see https://example.com/" + std::string(20000, 'x');
  EXPECT_EQ(bug_report::sanitize_diagnostic_text(text), "see [REDACTED_URL]");
}

TEST(SanitizeDiagnosticTextTest, RepairsInvalidUtf8) {
  // The lone byte becomes U+FFFD, and the address after it must still be recognised.
  EXPECT_EQ(bug_report::sanitize_diagnostic_text("out\xff a@b.io"), "out\uFFFD [REDACTED_EMAIL]");
}

TEST(SensitiveFieldNameTest, NamesAndEndings) {
  struct Case {
    std::string_view name;
    bool sensitive;
  };
  // Case and separators do not matter: ErrorCode and error-code are treated like error_code. A
  // word alone is not decisive, since error is sensitive and error_code is not.
  const std::vector<Case> cases = {
      {"error_code", false},     {"ErrorCode", false},   {"error-code", false},     {"incident_id", false},
      {"session_id", false},     {"count", false},       {"", false},               {"__", false},
      {"api_token", true},       {"Authorization", true}, {"user_email", true},     {"stack_trace", true},
      {"file_name", true},       {"request_headers", true}, {"error", true},        {"raw_error", true},
      {"tool_args", true},       {"target_uri", true},   {"exit_reason", true},     {"query", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bug_report::is_sensitive_diagnostic_field_name(c.name), c.sensitive) << c.name;
  }
}

TEST(SanitizeFieldValueTest, SensitiveNamesLoseTheirValue) {
  // The value is a number, so it is the name that decides, and the result turns into a string.
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("api_token", 42), "[REDACTED_USER_DATA]");
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("body", json::object({{"a", 1}})), "[REDACTED_USER_DATA]");
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("count", 42), 42);
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("note", "mail a@b.io"), "mail [REDACTED_EMAIL]");
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("list", json::array({"a@b.io"})), json::array({"a@b.io"}));
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_text("path", "/tmp/x"), "[REDACTED_USER_DATA]");
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_text("note", "/tmp/x"), "[REDACTED_PATH]");
  // An id whose leading hex digits are all decimal reads like a phone number to
  // the text rules; as a whole field value it stays intact.
  constexpr std::string_view kDigitLeadingId = "83920174-5521-4abc-8def-0123456789ab";
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_value("incident_id", std::string(kDigitLeadingId)), kDigitLeadingId);
  // The same id that survives above is replaced here, because request is a sensitive name.
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_text("request", kDigitLeadingId), "[REDACTED_USER_DATA]");
  EXPECT_EQ(bug_report::sanitize_diagnostic_field_text("note", "call 13812345678"), "call [REDACTED_PHONE]");
}

TEST(TrimWhiteSpaceTest, UnicodeWhiteSpace) {
  // The ideographic and no-break spaces are removed at the ends, while the space between x and y
  // stays.
  EXPECT_EQ(bug_report::trim_white_space(" \t\u3000x y\u00A0\n"), "x y");
  EXPECT_EQ(bug_report::trim_white_space("\u3000"), "");
  EXPECT_EQ(bug_report::trim_white_space("中"), "中");
}
