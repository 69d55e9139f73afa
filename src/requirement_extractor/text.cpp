/*
 * Lower-cases UTF-8 text, by a byte loop where that is enough and through ICU otherwise, and
 * builds the word tests and text cuts on top of it.
 */
#include "requirement_extractor/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "chat/text.hpp"
#include "util/utf8.hpp"

namespace orvane::requirement_extractor {

namespace {

// Whether a character outside ASCII changes when lower-cased (most Chinese
// text has none, and then ASCII lower-casing is the whole work).
bool has_cased_non_ascii(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    // U8_NEXT gives a negative value for malformed bytes and moves past them, so they do not count
    // as cased.
    if (cp >= 0 && u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) return true;
  }
  return false;
}

}  // namespace

std::string lower(std::string_view text) {
  // "导出Excel" is handled here byte by byte, while a text with "É" needs ICU.
  if (!has_cased_non_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result the same on every machine; Turkish rules, for one, would turn
  // "I" into a dotless letter.
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool contains_any(std::string_view lowered, WordList words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

bool has_any(std::string_view text, WordList words) { return contains_any(lower(text), words); }

std::string_view first_chars(std::string_view text, std::size_t n) { return util::utf8_prefix(text, n); }

std::string short_text(std::string_view text) { return std::string(first_chars(chat::trim(text), 120)); }

}  // namespace orvane::requirement_extractor
