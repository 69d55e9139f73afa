#include <gtest/gtest.h>

#include "bug_report/records.hpp"

namespace bug_report = orvane::bug_report;

TEST(Rfc3339Test, FewestExactFractionDigits) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'800'000'000));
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
  for (const auto& c : cases) {
    EXPECT_EQ(bug_report::rfc3339_utc(base + duration_cast<system_clock::duration>(c.offset)), c.expected);
  }
}

TEST(DiagnosticLogEntryTest, JsonMembersInNameOrder) {
  bug_report::DiagnosticLogEntry entry{"t", "orvane.diagnostics.v1", "desktop", "id", "INFO", "orvane", "m", {{"b", 1}, {"a", 2}}};
  EXPECT_EQ(nlohmann::json(entry).dump(),
            R"({"event_id":"id","fields":{"a":2,"b":1},"level":"INFO","message":"m",)"
            R"("schema_version":"orvane.diagnostics.v1","service":"desktop","target":"orvane","timestamp":"t"})");
}
