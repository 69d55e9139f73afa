// URL-safe Base64 without padding (RFC 4648 section 5), strict on reading: a
// "=", a character outside the alphabet, an impossible length or non-zero
// unused trailing bits make the text unreadable rather than approximated.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::auth {

std::string base64url_encode(std::span<const unsigned char> bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace orvane::auth
