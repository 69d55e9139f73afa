/*
 * Pins down how an MCP server configuration is read from JSON and how tools and content are
 * written back. The read helper parses the text strictly and hands the value to
 * read_server_config, so a JSON error and a schema error reach the tests through the same Result.
 * One table compares exact error texts, a second test covers the accepted object and array forms
 * with their defaults, and the last compares written JSON as text.
 */
#include <gtest/gtest.h>

#include "mcp/records.hpp"
#include "util/json_reader.hpp"

namespace orvane::mcp {
namespace {

Result<McpServerConfig> read(std::string_view text) {
  auto json = util::parse_strict(text);
  if (!json) return fail(json.error());
  return read_server_config(*json);
}

TEST(McpRecords, ServerConfigReadingFailsWithTheReaderTexts) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // In array form the fields go by position: name, transport, auto_connect, env,
  // tool_security_policy. Only the last may be left out, so 3 and 6 elements fail although the
  // text speaks of 5. The length is checked before the elements: [1, transport] reports length 2,
  // and only with four elements does the integer name come up. A transport array does not count
  // its tag, so ["stdio","x"] has length 1.
  const Case cases[] = {
      {R"({"name":"a","transport":{"type":"stdio","command":"x"},"auto_connect":false})", "missing field `args`"},
      {R"({"name":"a","transport":{"type":"ws","url":"x"},"auto_connect":false})",
       "unknown variant `ws`, expected one of `stdio`, `sse`, `streamable_http`"},
      {R"({"name":"a","transport":{"url":"x"},"auto_connect":false})", "missing field `type`"},
      {R"({"name":"a","auto_connect":false})", "missing field `transport`"},
      {R"({"name":"a","name":"b","transport":{"type":"sse","url":"x"},"auto_connect":false})", "duplicate field `name`"},
      {R"(["a",{"type":"sse","url":"x"},false])", "invalid length 3, expected struct McpServerConfig with 5 elements"},
      {R"({"name":"a","transport":["stdio","x"],"auto_connect":false})",
       "invalid length 1, expected struct variant McpTransport::Stdio with 3 elements"},
      {R"({"name":"a","transport":{"type":"sse","url":"x"},"auto_connect":false,"tool_security_policy":"none"})",
       "unknown variant `none`, expected one of `all_ask`, `browser_scoped`"},
      {R"([1,{"type":"sse","url":"x"}])", "invalid length 2, expected struct McpServerConfig with 5 elements"},
      {R"(["a",{"type":"sse","url":"x"},false,null,null,1])",
       "invalid length 6, expected struct McpServerConfig with 5 elements"},
      {R"([1,{"type":"sse","url":"x"},false,null])", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","transport":{"type":"sse","url":"x","headers":null},"auto_connect":false})",
       "invalid type: null, expected a map"},
      {R"({"name":"a","transport":["streamable_http","x",null,{"K":1}],"auto_connect":false})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","transport":{"type":"stdio","command":"x","args":[]},"auto_connect":false,"env":[]})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto config = read(c.json);
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error().detail(), c.error) << c.json;
  }
}

TEST(McpRecords, ServerConfigFormsAndDefaults) {
  // A null cwd reads as absent, and the unknown key "description" is skipped without an error.
  auto object = read(R"({"name":"fs","transport":{"type":"stdio","command":"node","args":["a"],"cwd":null},
                        "auto_connect":true,"description":"ignored"})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->tool_security_policy, McpToolSecurityPolicy::AllAsk);
  EXPECT_FALSE(object->env);
  const auto& stdio = std::get<StdioTransport>(object->transport);
  EXPECT_EQ(stdio.command, "node");
  EXPECT_EQ(stdio.args, std::vector<std::string>{"a"});
  EXPECT_FALSE(stdio.cwd);

  // Four elements are enough; the missing fifth, the policy, becomes AllAsk.
  auto array = read(R"(["web",{"type":"streamable_http","url":"https://x/mcp"},false,{"K":"v"}])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->tool_security_policy, McpToolSecurityPolicy::AllAsk);
  EXPECT_EQ(array->env->at("K"), "v");
  const auto& http = std::get<StreamableHttpTransport>(array->transport);
  EXPECT_FALSE(http.auth_token);
  EXPECT_TRUE(http.headers.empty());

  // Here the transport is an array too, led by its tag, and its headers are left out at the end.
  // The policy is written as an object whose single key names the variant.
  auto tagged = read(R"(["b",["streamable_http","https://x",null],false,null,{"browser_scoped":null}])");
  ASSERT_TRUE(tagged) << tagged.error().display();
  EXPECT_EQ(tagged->tool_security_policy, McpToolSecurityPolicy::BrowserScoped);

  auto sse = read(R"({"name":"s","transport":{"type":"sse","url":"http://127.0.0.1/sse"},"auto_connect":false})");
  ASSERT_TRUE(sse);
  EXPECT_TRUE(std::get<SseTransport>(sse->transport).headers.empty());

  // A null policy means the default, whereas null headers are refused in the error table above.
  auto null_policy = read(R"({"name":"n","transport":["sse","u",{"A":"b"}],"auto_connect":true,"tool_security_policy":null})");
  ASSERT_TRUE(null_policy) << null_policy.error().display();
  EXPECT_EQ(null_policy->tool_security_policy, McpToolSecurityPolicy::AllAsk);
  EXPECT_EQ(std::get<SseTransport>(null_policy->transport).headers.at("A"), "b");
}

TEST(McpRecords, ToolsAndContentAreWrittenInTheirFixedOrder) {
  McpToolInfo tool{"t", "", nlohmann::json::object(), {}};
  // The text is compared because key order is part of the format: a plain nlohmann::json object
  // sorts its keys and would put "annotations" first. Unset hints are written as null, not
  // dropped.
  EXPECT_EQ(to_json(tool).dump(),
            R"({"name":"t","description":"","input_schema":{},"annotations":{"readOnlyHint":null,)"
            R"("destructiveHint":null,"idempotentHint":null}})");
  EXPECT_EQ(to_json(McpContent{ResourceContent{"file:///a", std::nullopt}}).dump(),
            R"({"type":"resource","uri":"file:///a","text":null})");
  EXPECT_EQ(to_json(McpContent{ImageContent{"AAA", "image/png"}}).dump(),
            R"({"type":"image","data":"AAA","mimeType":"image/png"})");
}

}  // namespace
}  // namespace orvane::mcp
