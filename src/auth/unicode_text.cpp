/*
 * Splits UTF-8 text at white space and counts its code points, both in one pass over the bytes
 * without decoding whole characters.
 */
#include "auth/unicode_text.hpp"

namespace orvane::auth {

// The pieces are views into `text`, so its buffer must outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    if (std::size_t n = white_space_at(text, pos)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      pos += n;
      start = pos;
    } else {
      ++pos;  // white space starts only on a lead byte
    }
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace orvane::auth
