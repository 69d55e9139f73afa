// UTF-8 checks for text that comes from outside (files, process output) before
// it reaches code that needs valid UTF-8, such as the JSON writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::util {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode white space (the White_Space property).
bool is_white_space(char32_t cp);
// Bytes of the white-space character that starts at `pos`, 0 when none does; a
// sequence that is not well formed is never white space.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The text without the white space at either end.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t cp);

// The first `max_chars` scalar values of UTF-8 text; a sequence cut short at
// the end counts as one.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);
// The last `max_chars` scalar values of UTF-8 text.
std::string_view utf8_suffix(std::string_view text, std::size_t max_chars);
// Whether the text holds a C0 control character or DEL (a name shown to the
// user holds none).
bool has_control_character(std::string_view text);

// The text itself when it has at most `head_chars + tail_chars` scalar
// values; otherwise its head and tail around "…".
std::string utf8_excerpt(std::string_view text, std::size_t head_chars, std::size_t tail_chars);

// The text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvane::util
