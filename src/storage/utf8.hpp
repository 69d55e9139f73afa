// Small UTF-8 helpers of the storage layer: decoding one code point, the
// Unicode White_Space property, and a lossy copy that replaces bytes that are
// not UTF-8 with U+FFFD (used for the text form of paths).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage::utf8 {

// Decodes the code point at `pos` and advances past it; an invalid sequence
// gives nothing and advances by one byte.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

bool is_white_space(char32_t c);

std::string lossy(std::string_view bytes);

}  // namespace orvane::storage::utf8
