/*
 * Accepts UUID text in several spellings and reduces it to one. parse_uuid peels off the wrappers,
 * keeps the hex digits and sets the hyphens anew; is_lower_hyphenated_uuid only tests for the
 * finished form.
 */
#include "util/uuid_text.hpp"

#include <cctype>

namespace orvane::util {

namespace {

bool is_hyphen_at(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_lower_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_at(i) ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() > kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i)
      urn = urn && std::tolower(static_cast<unsigned char>(text[i])) == kUrn[i];
    if (urn) text.remove_prefix(kUrn.size());
  }
  // Runs after the prefix is removed, so "urn:uuid:{...}" is accepted, while a prefix inside the
  // braces leaves the wrong length and is refused.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() != 36 && text.size() != 32) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // Hyphens are all or none: the 36-character form needs them at these four places and the
    // 32-character form allows none, so both yield 32 digits.
    if (text.size() == 36 && is_hyphen_at(i)) {
      if (c != '-') return std::nullopt;
    } else if (is_lower_hex(c)) {
      digits += c;
    } else {
      return std::nullopt;
    }
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace orvane::util
