// Text operations on UTF-8 shared by the requirement snapshot and Help Think:
// Unicode lower-casing (ICU's root locale; pure ASCII takes a fast path),
// word-list tests on the lower-cased text, and short clauses.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvane::requirement_extractor {

using WordList = std::span<const std::string_view>;

std::string lower(std::string_view text);

// Whether the lower-cased text contains any of the words.
bool has_any(std::string_view text, WordList words);
// The same on text that is already lower-cased.
bool contains_any(std::string_view lowered, WordList words);

// The trimmed text, cut to its first 120 characters.
std::string short_text(std::string_view text);

// The first `n` Unicode scalar values.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace orvane::requirement_extractor
