/*
 * Decodes, checks, trims, cuts and repairs UTF-8 held in byte strings. The strict functions rest
 * on decode, which accepts one well-formed sequence or returns 0: validation stops there, repair
 * replaces a byte, and the white-space test sees no match. The prefix and suffix functions look
 * only for continuation bytes and do not validate. Views returned by trimming and cutting point
 * into the caller's text.
 */
#include "util/utf8.hpp"

#include <algorithm>

namespace orvane::util {

namespace {

// Length of the well-formed sequence at the start of s (its value in `cp`),
// or 0.
std::size_t decode(std::string_view s, char32_t& cp) {
  // Reads s[0] unchecked, so s must not be empty; each caller tests its position against the size
  // first.
  auto c = static_cast<unsigned char>(s[0]);
  cp = c;
  if (c < 0x80) return 1;
  std::size_t len;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  if (len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t sequence_length(std::string_view s) {
  char32_t cp;
  return decode(s, cp);
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  char32_t cp;
  std::size_t len = decode(text.substr(pos), cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  // A white-space character is at most three bytes long.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (std::size_t len = 1; len <= std::min<std::size_t>(3, text.size()); ++len) {
      // The match must span exactly the bytes tried. For U+3000 (E3 80 80), lengths 1 and 2 start
      // on a continuation byte and give 0; length 3 matches.
      if (white_space_at(text, text.size() - len) == len) {
        text.remove_suffix(len);
        cut = true;
        break;
      }
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text.substr(i));
    if (len == 0) {
      out += "\uFFFD";
      // Only one byte is skipped, so decoding resumes at the next one: a trailing E4 BD gives two
      // U+FFFD.
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_chars) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n < max_chars && at > 0; ++n) {
    // Goes back over continuation bytes to the lead byte, so the cut never splits a well-formed
    // sequence.
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  }
  return text.substr(at);
}

bool has_control_character(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as below
  // 0x20.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

std::string utf8_excerpt(std::string_view text, std::size_t head_chars, std::size_t tail_chars) {
  // A prefix as long as the text means nothing is left out. With 3 and 2, "abcde" is returned
  // whole and "abcdef" becomes "abc…ef".
  if (utf8_prefix(text, head_chars + tail_chars).size() == text.size()) return std::string(text);
  return std::string(utf8_prefix(text, head_chars)) + "…" + std::string(utf8_suffix(text, tail_chars));
}

}  // namespace orvane::util
