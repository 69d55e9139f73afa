/*
 * Checks time formatting and parsing in RFC 3339 and in SQLite's datetime form. Expected values
 * are nanoseconds since the epoch, turned into time points by one helper. The "Z" form is checked
 * in both directions, the "+00:00" form only when written, and the parser also gets text that the
 * formatter does not produce.
 */
#include <gtest/gtest.h>

#include "util/time.hpp"

namespace orvane::util {
namespace {

using namespace std::chrono;

// The cast is needed where the clock's tick is coarser than a nanosecond, but it would then cut
// off the single nanoseconds some rows rely on.
TimePoint at(nanoseconds since_epoch) { return TimePoint(duration_cast<TimePoint::duration>(since_epoch)); }

TEST(TimeTest, Rfc3339UsesFewestExactFractionDigits) {
  struct Case {
    nanoseconds since_epoch;
    std::string text;
  };
  const auto base = seconds(1714550950);  // 2024-05-01T08:09:10Z
  // Fractions come in groups of three digits, and the shortest exact group wins: 100 ms gives
  // ".100", while 120 µs needs six digits, ".000120". One nanosecond before the epoch must round
  // down to second -1 with 999999999 ns, not show a negative fraction.
  const std::vector<Case> cases = {
      {nanoseconds(0), "1970-01-01T00:00:00Z"},
      {base, "2024-05-01T08:09:10Z"},
      {base + milliseconds(100), "2024-05-01T08:09:10.100Z"},
      {base + milliseconds(123), "2024-05-01T08:09:10.123Z"},
      {base + microseconds(120), "2024-05-01T08:09:10.000120Z"},
      {base + microseconds(123456), "2024-05-01T08:09:10.123456Z"},
      {base + nanoseconds(1), "2024-05-01T08:09:10.000000001Z"},
      {base + nanoseconds(123456789), "2024-05-01T08:09:10.123456789Z"},
      {nanoseconds(-1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(at(c.since_epoch)), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, at(c.since_epoch)) << c.text;
  }
}

TEST(TimeTest, Rfc3339OffsetFormUsesFewestExactFractionDigits) {
  const auto base = seconds(1'800'000'000);
  struct Case {
    nanoseconds offset;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "2027-01-15T08:00:00+00:00"},
      {milliseconds(120), "2027-01-15T08:00:00.120+00:00"},
      {microseconds(123456), "2027-01-15T08:00:00.123456+00:00"},
      {nanoseconds(1), "2027-01-15T08:00:00.000000001+00:00"},
      {-nanoseconds(1), "2027-01-15T07:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339_offset(at(base + c.offset)), c.expected);
}

TEST(TimeTest, ParsesOffsetsAndRefusesMalformedText) {
  const auto base = seconds(1714550950);
  struct Case {
    std::string text;
    nanoseconds since_epoch;
  };
  // The offset is subtracted to reach UTC: 10:09:10+02:00 and 02:39:10-05:30 are both 08:09:10Z.
  // Lower-case "t" and "z" and a single fraction digit are read, though the formatter writes
  // neither.
  const std::vector<Case> valid = {
      {"2024-05-01T10:09:10+02:00", base},
      {"2024-05-01T02:39:10-05:30", base},
      {"2024-05-01t08:09:10z", base},
      {"2024-05-01T08:09:10.5+00:00", base + milliseconds(500)},
      {"2024-05-01T00:09:10.000000007-08:00", base + nanoseconds(7)},
      {"2024-02-29T00:00:00Z", seconds(1709164800)},
  };
  for (const auto& c : valid) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, at(c.since_epoch)) << c.text;
  }
  // Among the limits: a fraction has one to nine digits, an offset needs its colon and an hour
  // below 24, and February 29 exists only in leap years.
  const std::vector<std::string> invalid = {
      "", "2024-05-01", "2024-05-01T08:09:10", "2024-5-01T08:09:10Z", "2024-05-01 08:09:10Z",
      "2024-05-01T08:09:10.Z", "2024-05-01T08:09:10.1234567891Z", "2024-05-01T08:09:10+0200",
      "2024-05-01T08:09:10+24:00", "2024-05-01T08:09:10Zjunk", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
      "2024-05-01T24:00:00Z", "2024-05-01T08:60:00Z",
  };
  for (const auto& text : invalid) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(TimeTest, SqliteDatetimeForm) {
  // The 999 ms are dropped, not rounded up to second 10.
  EXPECT_EQ(to_sqlite_datetime(at(seconds(1709211909) + milliseconds(999))), "2024-02-29 13:05:09");
  auto now = sqlite_datetime_now();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[10], ' ');
  // The parser refuses a space separator and a missing zone, so the text is rebuilt with "T" and
  // "Z", which reads it as UTC.
  auto parsed = parse_rfc3339(now.substr(0, 10) + "T" + now.substr(11) + "Z");
  ASSERT_TRUE(parsed) << now;
  // The 60 seconds allow for a slow run, yet local time written by mistake would be off by far
  // more in zones away from UTC.
  EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - *parsed).count()), 60);
}

}  // namespace
}  // namespace orvane::util
