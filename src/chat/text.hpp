// Unicode white space and scalar counting on UTF-8 text, as the chat store
// trims titles, ratings and reply lines. Invalid bytes count as one
// non-white-space character each, so no input makes these fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace orvane::chat {

// The Unicode White_Space property.
using util::is_white_space;

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// The text with every run of white space made one space, none at either end.
std::string collapse_white_space(std::string_view text);

// Unicode scalar values in the text.
std::size_t count_scalars(std::string_view text);

// Decodes the character at the start of `text`; `length` gets its byte count.
char32_t decode_first(std::string_view text, std::size_t& length);

}  // namespace orvane::chat
