/*
 * Walks UTF-8 text one character at a time to trim, collapse or count it. Each loop asks
 * decode_first for a character and its byte length, then steps by that length. The trims return
 * views into the caller's text, which must outlive them.
 */
#include "chat/text.hpp"

namespace orvane::chat {

namespace {

// Larger than anything four bytes can decode to, so it can't be mistaken for a character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t decode_first(std::string_view text, std::size_t& length) {
  // Stays 1 on each failure, so callers step over one bad byte and go on. Empty text reports 1
  // too, hence the callers' empty checks.
  length = 1;
  if (text.empty()) return kInvalid;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || text.size() < n) return kInvalid;
  // Keeps the lead byte's payload bits. For E3 80 80, n is 3 and the mask 0x0F, giving 3, then
  // 0xC0, then U+3000.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!continuation(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  length = n;
  return cp;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    if (!is_white_space(decode_first(text, len))) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && continuation(static_cast<unsigned char>(text[start])) && text.size() - start < 4) --start;
    std::size_t len = 0;
    char32_t cp = decode_first(text.substr(start), len);
    // The character must end exactly at the end of the text; after "a" plus a stray 0x80 it
    // doesn't, so trimming stops.
    if (start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    std::size_t length = 0;
    if (is_white_space(decode_first(text, length))) {
      // The space is only noted here and written before the next character, so " a  b " gives "a
      // b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    std::size_t len = 0;
    decode_first(text, len);
    text.remove_prefix(len);
    ++n;
  }
  return n;
}

}  // namespace orvane::chat
