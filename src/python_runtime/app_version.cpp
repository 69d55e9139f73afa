/*
 * Turns version text into four numbers whose std::array order is the version order: three release
 * parts, then the candidate number. "1.2.3-rc.4" gives {1, 2, 3, 4}, while "1.2.3" keeps the
 * largest value in last place and so sorts after its candidates. Parsing never fails; unreadable
 * release parts count as 0.
 */
#include "python_runtime/app_version.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace orvane::python_runtime {

namespace {

// Decimal digits with an optional leading "+"; anything else reads as none.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one too large and reads as none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::array<std::uint64_t, 4> parse_app_version(std::string_view text) {
  std::array<std::uint64_t, 4> out{0, 0, 0, std::numeric_limits<std::uint64_t>::max()};
  const auto rc = text.find("-rc");
  std::string_view release = text.substr(0, rc);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = release.find('.');
    out[i] = number(release.substr(0, dot)).value_or(0);
    // Missing parts keep their 0, so "1.2" equals "1.2.0".
    if (dot == std::string_view::npos) break;
    release.remove_prefix(dot + 1);
  }
  if (rc != std::string_view::npos) {
    std::string_view candidate = text.substr(rc + 3);
    // Accepts both "-rc4" and "-rc.4".
    if (candidate.starts_with('.')) candidate.remove_prefix(1);
    if (auto n = number(candidate)) out[3] = *n;
  }
  return out;
}

}  // namespace orvane::python_runtime
