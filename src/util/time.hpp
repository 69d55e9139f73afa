// Timestamps as text: RFC 3339 in UTC for everything the back end writes,
// RFC 3339 with any offset for what it reads, and SQLite's datetime('now')
// form for columns that SQLite itself fills.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::util {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-05-01T08:09:10Z", with 3, 6 or 9 fractional digits when the value has
// a fraction: the fewest of those that keep it exact.
std::string to_rfc3339(TimePoint time);
// The same with the zero offset written "+00:00" instead of "Z".
std::string to_rfc3339_offset(TimePoint time);
// The current time in these forms.
std::string now_rfc3339();
std::string now_rfc3339_offset();

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" also accepted.
// Fractions beyond nanoseconds are refused rather than rounded.
Result<TimePoint> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in UTC, seconds truncated.
std::string to_sqlite_datetime(TimePoint time);
std::string sqlite_datetime_now();

}  // namespace orvane::util
