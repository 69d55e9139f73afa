/*
 * Pins the JSON form of a node's output: key order, empty lists, timestamps, enum names and
 * numbers that JSON cannot express. Exact text is checked through ordered_json, which keeps the
 * order in which the conversion inserts keys, whereas plain json would sort them. format_timestamp
 * is also tested directly at its edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/uuid/string_generator.hpp>
#include <nlohmann/json.hpp>

#include "contracts/node_output.hpp"

namespace {

using namespace orvane::contracts;
using namespace std::chrono;

// 2026-03-04T05:06:07Z
const Timestamp kSecond{sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7}};

TEST(NodeOutputTest, WritesEveryKeyInDeclaredOrder) {
  NodeOutput out;
  out.schema_id = "summary.v1";
  // The payload is a plain json value and so already sorted: `a` comes before `b` in the output,
  // although the record keys around it keep their declared order.
  out.payload = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
  // The id is given in capitals to show that it is written in lowercase.
  out.review_items.push_back({boost::uuids::string_generator()("6F9619FF-8B86-4D01-B42D-00CF4FC964FF"), "Check",
                              nlohmann::json{{"line", 3}}, ReviewSeverity::Critical});
  out.warnings.push_back({"partial_input", "some rows were skipped"});
  out.metadata = {"fallback", kSecond + milliseconds{250}, 42, 2, 0.5, OutputStatus::Partial};

  nlohmann::ordered_json j = out;
  EXPECT_EQ(j.dump(),
            R"({"schema_id":"summary.v1","payload":{"a":[true,null],"b":1},)"
            R"("review_items":[{"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","title":"Check","detail":{"line":3},)"
            R"("severity":"Critical"}],"warnings":[{"code":"partial_input","message":"some rows were skipped"}],)"
            R"("metadata":{"source_node":"fallback","timestamp":"2026-03-04T05:06:07.250Z","processing_time_ms":42,)"
            R"("llm_calls_count":2,"rule_hit_rate":0.5,"status":"Partial"}})");

  // Converting to plain json must give the same content, with only the key order differing.
  nlohmann::json sorted = out;
  EXPECT_EQ(sorted, nlohmann::json::parse(j.dump()));
}

TEST(NodeOutputTest, EmptyListsAreWrittenAsEmptyArrays) {
  NodeOutput out;
  out.metadata.timestamp = kSecond;
  nlohmann::ordered_json j = out;
  EXPECT_EQ(j.dump(),
            R"({"schema_id":"","payload":null,"review_items":[],"warnings":[],)"
            R"("metadata":{"source_node":"","timestamp":"2026-03-04T05:06:07Z","processing_time_ms":0,)"
            R"("llm_calls_count":0,"rule_hit_rate":0.0,"status":"Success"}})");
}

// JSON has no notation for NaN or infinity, so the key stays and holds null.
TEST(NodeOutputTest, NonFiniteRuleHitRateIsNull) {
  for (double rate : {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    OutputMeta meta;
    meta.rule_hit_rate = rate;
    nlohmann::ordered_json j = meta;
    // This must come before the lookup: operator[] on a non-const object inserts null for a
    // missing key, and the null check would then pass without the key having been written.
    ASSERT_TRUE(j.contains("rule_hit_rate"));
    EXPECT_TRUE(j["rule_hit_rate"].is_null()) << rate;
  }
}

TEST(NodeOutputTest, TimestampsUseAsFewFractionDigitsAsNeeded) {
  struct Case {
    Timestamp time;
    std::string_view text;
  };
  // Fractions are written with 0, 3, 6 or 9 digits, the shortest group that loses nothing. 1500
  // microseconds are 0.0015 seconds, which three digits cannot hold, so six are used: .001500. One
  // millisecond before the epoch must borrow from the previous second and give 23:59:59.999.
  const std::vector<Case> cases = {
      {kSecond, "2026-03-04T05:06:07Z"},
      {kSecond + milliseconds{1}, "2026-03-04T05:06:07.001Z"},
      {kSecond + milliseconds{100}, "2026-03-04T05:06:07.100Z"},
      {kSecond + microseconds{1500}, "2026-03-04T05:06:07.001500Z"},
      {kSecond + nanoseconds{1}, "2026-03-04T05:06:07.000000001Z"},
      {kSecond + nanoseconds{999'999'999}, "2026-03-04T05:06:07.999999999Z"},
      {Timestamp{}, "1970-01-01T00:00:00Z"},
      {Timestamp{} - milliseconds{1}, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST(NodeOutputTest, EnumerationStrings) {
  EXPECT_EQ(nlohmann::json(OutputStatus::Success), "Success");
  EXPECT_EQ(nlohmann::json(OutputStatus::Partial), "Partial");
  EXPECT_EQ(nlohmann::json(OutputStatus::Failed), "Failed");
  EXPECT_EQ(nlohmann::json(ReviewSeverity::Info), "Info");
  EXPECT_EQ(nlohmann::json(ReviewSeverity::Warning), "Warning");
  EXPECT_EQ(nlohmann::json(ReviewSeverity::Critical), "Critical");
}

}  // namespace
