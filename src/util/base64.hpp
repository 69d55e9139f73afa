// Base64 with the standard alphabet ("+", "/") and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::util {

std::string base64_encode(std::string_view bytes);
// Strict: "=" padding required, no white space; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvane::util
