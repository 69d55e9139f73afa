// The few Unicode text operations the account code needs on UTF-8 input:
// white space in the Unicode sense (the White_Space property), trimming,
// splitting at runs of it, and counting scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace orvane::auth {

using util::trim_white_space;
using util::white_space_at;
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The pieces between runs of white space; empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Unicode scalar values of valid UTF-8 (continuation bytes not counted).
std::size_t scalar_count(std::string_view text);

}  // namespace orvane::auth
