// The rule every session title the page gives must meet: trimmed of Unicode
// white space, 1 to 80 characters, and no control character but tab (a NUL or
// a line break would reach every later list answer and the sidebar).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::chat {

inline constexpr std::size_t kTitleMaxChars = 80;

// The trimmed title, or a validation error naming the broken rule.
Result<std::string> checked_title(std::string_view title);

}  // namespace orvane::chat
