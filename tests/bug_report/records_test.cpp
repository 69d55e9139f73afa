/*
 * Pins the exact JSON text of a log entry: members come out sorted by name, and b given before a
 * inside fields is sorted too.
 */
#include <gtest/gtest.h>

#include "bug_report/records.hpp"

namespace bug_report = orvane::bug_report;

TEST(DiagnosticLogEntryTest, JsonMembersInNameOrder) {
  bug_report::DiagnosticLogEntry entry{"t", "orvane.diagnostics.v1", "desktop", "id", "INFO", "orvane", "m", {{"b", 1}, {"a", 2}}};
  EXPECT_EQ(nlohmann::json(entry).dump(),
            R"({"event_id":"id","fields":{"a":2,"b":1},"level":"INFO","message":"m",)"
            R"("schema_version":"orvane.diagnostics.v1","service":"desktop","target":"orvane","timestamp":"t"})");
}
