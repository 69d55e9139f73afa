/*
 * Checks the fields of a settings record one after another and stops at the first that breaks its
 * bound. The texts go through fits, which decodes them character by character, while the locale is
 * compared with two fixed values and the node count with a range. A breach becomes a validation
 * error through refuse, and a record that passes them all gets an empty result.
 */
#include "config/settings_limits.hpp"

#include <optional>
#include <string_view>

#include "chat/text.hpp"

namespace orvane::config::settings {

namespace {

// Control characters but tab are refused: a NUL or a line break in a display text
// would reach every later answer and every screen that shows it.
bool fits(std::string_view text, std::size_t min_chars, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    // Tested before the next character is decoded, so a text of exactly max_chars passes and a
    // longer one is given up early: with a limit of 4, "abcde" fails at its fifth character.
    if (chars == max_chars) return false;
    std::size_t length = 0;
    char32_t cp = chat::decode_first(text.substr(pos), length);
    if ((cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F)) return false;
    // A decoded length of zero would leave pos where it is and the loop without an end, so at
    // least one byte is consumed.
    pos += length == 0 ? 1 : length;
  }
  return chars >= min_chars;
}

// An absent text passes, and so does an empty one, because the minimum is 0; the required texts
// pass a minimum of 1 instead.
bool fits(const std::optional<std::string>& text, std::size_t max_chars) {
  return !text || fits(*text, 0, max_chars);
}

Result<void> refuse(std::string_view field) {
  return fail(OrvaneError::validation("设置字段超出允许范围: " + std::string(field)));
}

}  // namespace

Result<void> check_page_fields(const AppSettings& record) {
  if (record.locale != "zh-CN" && record.locale != "en-US") return refuse("locale");
  if (!fits(record.date_format, 1, kFormatMaxChars)) return refuse("date_format");
  if (!fits(record.number_separator, 1, kSeparatorMaxChars)) return refuse("number_separator");
  if (!fits(record.decimal_separator, 1, kSeparatorMaxChars)) return refuse("decimal_separator");
  if (!fits(record.display_name, kNameMaxChars)) return refuse("display_name");
  if (!fits(record.display_name_confirmed_at, kTimestampMaxChars)) return refuse("display_name_confirmed_at");
  if (!fits(record.onboarding_role, kNameMaxChars)) return refuse("onboarding_role");
  if (!fits(record.onboarding_primary_use_case, kNameMaxChars)) return refuse("onboarding_primary_use_case");
  if (!fits(record.onboarding_project_source, kNameMaxChars)) return refuse("onboarding_project_source");
  if (!fits(record.onboarding_first_action, kNameMaxChars)) return refuse("onboarding_first_action");
  if (record.max_concurrent_nodes < 1 || record.max_concurrent_nodes > kMaxConcurrentNodesLimit)
    return refuse("max_concurrent_nodes");
  return {};
}

}  // namespace orvane::config::settings
