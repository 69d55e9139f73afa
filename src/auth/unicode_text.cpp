#include "auth/unicode_text.hpp"

#include <array>
#include <cstdint>

namespace orvane::auth {

namespace {

// Decodes the scalar at `pos` of well-formed input; `len` gets its length.
std::uint32_t scalar_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (pos + n > s.size() || n == 1) {
    len = 1;
    return 0xFFFD;
  }
  std::uint32_t v = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (b(i) & 0x3F);
  len = n;
  return v;
}

bool is_white_space(std::uint32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_before(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  return white_space_at(s, start) == s.size() - start ? s.size() - start : 0;
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  std::size_t len = 0;
  std::uint32_t c = scalar_at(text, pos, len);
  return is_white_space(c) ? len : 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = white_space_before(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    if (std::size_t n = white_space_at(text, pos)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      pos += n;
      start = pos;
    } else {
      std::size_t len = 0;
      scalar_at(text, pos, len);
      pos += len;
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
