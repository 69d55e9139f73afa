/*
 * Checks how a handler's JSON output or error text is turned into a tool result. Free-form status
 * texts are mapped to two separate enumerations, one for the execution and one for the capability,
 * and list-like fields are brought into array form. The result constructors build on this, so a
 * call can succeed while its output reports a failed execution. Tool sources and the call
 * hierarchy are checked at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/runtime_context.hpp"
#include "tools/tool_result.hpp"
#include "tools/tool_source.hpp"

namespace orvane::tools {
namespace {

using ES = ToolExecutionStatus;
using CS = ToolCapabilityStatus;

// Each row is parsed and both statuses are compared, so a row that sets only one of them also pins
// the default of the other: Succeeded and Available.
TEST(ToolResultTest, StatusTextsAreNormalisedAndMapped) {
  struct Case {
    std::string_view output;
    ES execution;
    CS capability;
  };
  // Case, hyphens and outer blanks, even the wide space U+3000, do not matter, and a status may
  // sit inside an object. A tab between words is not treated as a space, so "needs\tinput" ends as
  // Succeeded where "needs input" gives Blocked.
  const Case cases[] = {
      {R"({"execution_status":"Timed-Out"})", ES::TimedOut, CS::Available},
      {R"({"execution_status":"  needs input \u3000"})", ES::Blocked, CS::Available},
      {R"({"execution_status":"canceled"})", ES::Cancelled, CS::Available},
      {R"({"execution_status":{"status":"FAILED"}})", ES::Failed, CS::Available},
      {R"({"execution_status":3})", ES::Succeeded, CS::Available},
      {R"({"execution_status":"whatever"})", ES::Succeeded, CS::Available},
      {R"({"execution_status":"needs\tinput"})", ES::Succeeded, CS::Available},
      {R"({"execution_status":"partial","capability_status":"partial"})", ES::Partial, CS::Degraded},
      {R"({"capability_status":"Permission Denied"})", ES::Succeeded, CS::Unauthorized},
      {R"({"capability_status":"approval-required"})", ES::Succeeded, CS::RequiresApproval},
      {R"({"capability_status":{"status":"not supported"}})", ES::Succeeded, CS::Unsupported},
      {R"("text")", ES::Succeeded, CS::Available},
      {R"(["execution_status"])", ES::Succeeded, CS::Available},
  };
  for (const auto& c : cases) {
    auto shadow = ToolContractShadow::from_handler_output(Json::parse(c.output));
    EXPECT_EQ(shadow.execution_status, c.execution) << c.output;
    EXPECT_EQ(shadow.capability_status, c.capability) << c.output;
  }
}

TEST(ToolResultTest, ShadowItems) {
  struct Case {
    std::string_view output;
    std::string_view items;
  };
  // A missing field, a null and an output that is no object all give an empty list; a single value
  // is wrapped, and an array is kept as it is.
  const Case cases[] = {
      {R"({"evidence":null})", "[]"},   {R"({"evidence":"x"})", R"(["x"])"},
      {R"({"evidence":[1,2]})", "[1,2]"}, {R"({"evidence":{"a":1}})", R"([{"a":1}])"},
      {R"({})", "[]"},                  {R"([1])", "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json(shadow_items(Json::parse(c.output), "evidence")).dump(), c.items) << c.output;
}

TEST(ToolResultTest, OutputAndErrorResults) {
  auto ok = ToolResult::from_handler_output("t", "call", Json::parse(R"({"execution_status":"failed"})"), 5);
  // Success says that the handler returned, not what it reported, so it stays true beside a Failed
  // execution status.
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.execution_status, ES::Failed);
  EXPECT_EQ(ok.duration_ms, 5u);

  // The one message has to show up in three places: the error, the output and a limitation of kind
  // handler_error. The capability itself stays Available.
  auto bad = ToolResult::from_handler_error("t", "call", "boom", 7);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error, "boom");
  EXPECT_EQ(bad.output, Json::parse(R"({"error":"boom"})"));
  EXPECT_EQ(Json(bad.limitations), Json::parse(R"([{"kind":"handler_error","message":"boom"}])"));
  EXPECT_EQ(bad.execution_status, ES::Failed);
  EXPECT_EQ(bad.capability_status, CS::Available);
  EXPECT_EQ(to_json(ES::TimedOut), "timed_out");
  EXPECT_EQ(to_json(CS::RequiresApproval), "requires_approval");
}

// A source built from the text "mcp:files" has the same tag as a real MCP source but does not
// count as one, so comparing tags cannot replace is_mcp(). A second current call overwrites the
// first.
TEST(ToolResultTest, SourcesCompareByTagAndHierarchyReplacesTheCall) {
  auto custom = ToolSource::from("mcp:files");
  auto mcp = ToolSource::mcp("files");
  EXPECT_EQ(custom.tag(), mcp.tag());
  EXPECT_TRUE(mcp.matches_tag("mcp:files"));
  EXPECT_FALSE(custom.is_mcp());
  auto hierarchy = ToolHierarchyContext{}.with_current_tool_call("one");
  hierarchy = std::move(hierarchy).with_current_tool_call("two");
  EXPECT_EQ(hierarchy.current_tool_call_id, "two");
}

}  // namespace
}  // namespace orvane::tools
