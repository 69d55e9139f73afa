// ASCII letter case, for names a protocol or file system treats without
// regard to case (schemes, header names, extensions); other bytes stay. And
// hexadecimal digits, as percent escapes and hex texts spell them; and the
// white space around a protocol's or a program's text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::util {

std::string ascii_lower(std::string_view text);

// Without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trim_ascii_space(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);

}  // namespace orvane::util
