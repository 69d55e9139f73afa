// Random (version 4) UUIDs in their lower-case hyphenated text form, the only
// form the back end writes, and a check that a text is exactly that form.
#pragma once

#include <string>
#include <string_view>

namespace orvane::util {

std::string new_uuid_v4();

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view text);

}  // namespace orvane::util
