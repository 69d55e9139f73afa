/*
 * Converts system-clock time points to text and back. The RFC 3339 writers all build on
 * to_rfc3339, and the offset form only swaps its ending. Reading checks the shape by position,
 * collects the fraction and the zone offset, lets the date library parse the first 19 characters,
 * then combines the three into one UTC value.
 */
#include "util/time.hpp"

#include <date/date.h>

#include <sstream>

namespace orvane::util {

namespace {

using namespace std::chrono;

// A range that runs past the end is false, so callers can probe short text without checking its
// size first.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Expects a range already known to hold digits. Nine digits, the longest run passed here, reach
// 999999999 at most and still fit an int.
int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

OrvaneError invalid(std::string_view text) {
  return OrvaneError::invalid_input("无效的 RFC 3339 时间: " + std::string(text));
}

}  // namespace

std::string to_rfc3339(TimePoint time) {
  // Floor rather than truncation keeps the fraction non-negative for times before 1970.
  auto ns = floor<nanoseconds>(time);
  auto secs = floor<seconds>(ns);
  auto fraction = (ns - secs).count();
  std::string out = date::format("%FT%T", secs);
  if (fraction != 0) {
    int width = 9;
    if (fraction % 1'000'000 == 0) {
      fraction /= 1'000'000;
      width = 3;
    } else if (fraction % 1'000 == 0) {
      fraction /= 1'000;
      width = 6;
    }
    std::string frac = std::to_string(fraction);
    // Puts back the leading zeros that to_string drops: 5 ms is 5000000 ns, divided to 5 with
    // width 3, and comes out as ".005".
    out += "." + std::string(static_cast<std::size_t>(width) - frac.size(), '0') + frac;
  }
  out += "Z";
  return out;
}

std::string to_rfc3339_offset(TimePoint time) {
  std::string text = to_rfc3339(time);
  text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string now_rfc3339() { return to_rfc3339(std::chrono::system_clock::now()); }

std::string now_rfc3339_offset() { return to_rfc3339_offset(std::chrono::system_clock::now()); }

Result<TimePoint> parse_rfc3339(std::string_view text) {
  // The shape is checked by hand so that date's lenient field widths cannot
  // let "2024-1-5" or trailing text through.
  if (!(digits(text, 0, 4) && text.size() > 19 && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
        digits(text, 8, 2) && (text[10] == 'T' || text[10] == 't') && digits(text, 11, 2) && text[13] == ':' &&
        digits(text, 14, 2) && text[16] == ':' && digits(text, 17, 2)))
    return fail(invalid(text));

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t count = pos - start;
    if (count == 0 || count > 9) return fail(invalid(text));
    long long value = number(text, start, count);
    // Scales to nanoseconds: ".5" has count 1, so 5 is multiplied by ten eight times to 500000000.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }

  minutes offset{0};
  std::string_view zone = text.substr(pos);
  if (zone != "Z" && zone != "z") {
    if (!(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
          digits(zone, 4, 2)))
      return fail(invalid(text));
    int hours = number(zone, 1, 2), mins = number(zone, 4, 2);
    if (hours > 23 || mins > 59) return fail(invalid(text));
    offset = minutes(hours * 60 + mins);
    if (zone[0] == '-') offset = -offset;
  }

  std::string base(text.substr(0, 19));
  // Makes a lower-case "t" match the formatted text in the round-trip comparison below.
  base[10] = 'T';
  std::istringstream in(base);
  date::sys_seconds secs;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", secs);
  // A round trip refuses what parse would normalise (Feb 30, 24:00, :60).
  if (in.fail() || date::format("%FT%T", secs) != base) return fail(invalid(text));
  // The offset is subtracted because local time is UTC plus offset: 08:00+08:00 becomes 00:00Z.
  return time_point_cast<TimePoint::duration>(secs - offset + fraction);
}

std::string to_sqlite_datetime(TimePoint time) { return date::format("%F %T", floor<seconds>(time)); }

std::string sqlite_datetime_now() { return to_sqlite_datetime(system_clock::now()); }

}  // namespace orvane::util
