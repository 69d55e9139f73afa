/*
 * Judges size from the headers alone: a missing length, or one not starting with a digit, gives
 * false, so false does not prove a small body.
 */
#include "http/content_length.hpp"

#include <charconv>

namespace orvane::http {

bool declares_more_than(const Headers& headers, std::uint64_t limit) {
  auto length = find_header(headers, "content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && value > limit;
}

}  // namespace orvane::http
