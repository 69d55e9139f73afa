// Reading UUIDs that arrive as text from the page in any of their usual forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::util {

// 8-4-4-4-12 lower-case hex digits, any version.
bool is_lower_hyphenated_uuid(std::string_view text);
// Any usual text form of a UUID (hyphenated or 32 digits, braced or
// "urn:uuid:", any letter case) as lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace orvane::util
