#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/capability/descriptor.hpp"
#include "tools/capability/record_io.hpp"

namespace orvane::tools::capability {
namespace {

constexpr std::string_view kMinimal =
    R"({"schemaVersion":1,"capabilityId":"c","runtimeToolId":"t","capabilityVersion":"v","llmAlias":"t",)"
    R"("title":"T","description":"D","source":{"category":"mcp"},"runtime":{"kind":"tool_registry"},)"
    R"("inputSchema":{"type":"object"},"schemaHash":"h","availability":{"status":"available"},)"
    R"("safety":{"readOnly":null,"destructive":null,"idempotent":null,"requiresApproval":false}})";

Json minimal() { return Json::parse(kMinimal); }

Result<ToolCapabilityDescriptorV1> read(const Json& value) { return from_json_text<ToolCapabilityDescriptorV1>(value.dump()); }

TEST(CapabilityDescriptorTest, MinimalDescriptorRoundTripsWithThirteenMembers) {
  auto d = from_json_text<ToolCapabilityDescriptorV1>(kMinimal);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(to_json_text(*d), kMinimal);
  EXPECT_EQ(Json::parse(to_json_text(*d)).size(), 13u);
}

TEST(CapabilityDescriptorTest, EveryRequiredMemberIsNamedWhenMissing) {
  for (std::string key : {"schemaVersion", "capabilityId", "runtimeToolId", "capabilityVersion", "llmAlias", "title",
                          "description", "source", "runtime", "inputSchema", "schemaHash", "availability", "safety"}) {
    Json value = minimal();
    value.erase(key);
    auto d = read(value);
    ASSERT_FALSE(d) << key;
    EXPECT_EQ(d.error().detail(), "missing field `" + key + "`");
  }
}

TEST(CapabilityDescriptorTest, MemberReadingRules) {
  struct Case {
    std::string_view pointer;
    std::string_view value;  // JSON text
    bool reads;
    std::string_view written_member;  // the member as written back, empty when the read fails or it is omitted
  };
  const Case cases[] = {
      {"/nodeId", R"("x")", true, ""},
      {"/outputSchema", "null", true, ""},
      {"/schemaVersion", "256", false, ""},
      {"/schemaVersion", "-1", false, ""},
      {"/schemaVersion", "7", true, R"("schemaVersion":7)"},
      {"/safety", R"({"requiresApproval":true})", true,
       R"("safety":{"readOnly":null,"destructive":null,"idempotent":null,"requiresApproval":true})"},
      {"/safety", R"({"readOnly":true})", false, ""},
      {"/source", R"({"category":"plugin"})", false, ""},
      {"/source", R"({"category":"mcp","providerId":null})", true, R"("source":{"category":"mcp"})"},
      {"/availability", R"({"status":"unavailable"})", false, ""},
      {"/availability", R"({"status":"available","reason":"x"})", true, R"("availability":{"status":"available"})"},
      {"/availability", R"({"status":"needs_review","reason":"r"})", true,
       R"("availability":{"status":"needs_review","reason":"r"})"},
      {"/directIntentExamples", R"([{"prompt":"p","recentUserPrompts":[]}])", true,
       R"("directIntentExamples":[{"prompt":"p"}])"},
      {"/directIntentExamples", R"([{"prompt":"p","extra":1}])", false, ""},
      {"/inputSchema", "null", true, R"("inputSchema":null)"},
      {"/title", "1", false, ""},
  };
  for (const auto& c : cases) {
    Json value = minimal();
    value[Json::json_pointer(std::string(c.pointer))] = Json::parse(c.value);
    auto d = read(value);
    ASSERT_EQ(d.has_value(), c.reads) << c.pointer << " = " << c.value;
    if (!d) continue;
    auto text = to_json_text(*d);
    if (!c.written_member.empty()) {
      EXPECT_NE(text.find(c.written_member), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find(c.pointer.substr(1)), std::string::npos) << text;
    }
  }
}

TEST(CapabilityDescriptorTest, NestedRecordErrorsAreExact) {
  struct Case {
    std::string_view pointer;
    std::string_view value;  // JSON text
    std::string_view error;
  };
  const Case cases[] = {
      {"/source", R"({"providerId":"p"})", "missing field `category`"},
      {"/source", R"({"category":"mcp","providerVersion":2})", "invalid type: integer `2`, expected a string"},
      {"/source", R"(["mcp"])", "invalid type: sequence, expected struct ToolCapabilitySourceV1"},
      {"/source", R"({"category":"plugin"})",
       "unknown variant `plugin`, expected one of `builtin`, `node_package`, `mcp`"},
      {"/runtime", R"({"version":"1"})", "missing field `kind`"},
      {"/runtime", R"({"kind":"k","version":false})", "invalid type: boolean `false`, expected a string"},
      {"/runtime", R"("k")", "invalid type: string \"k\", expected struct ToolRuntimeMetadataV1"},
      {"/safety", R"({"readOnly":"yes","requiresApproval":true})", "invalid type: string \"yes\", expected a boolean"},
      {"/safety", R"({"readOnly":true})", "missing field `requiresApproval`"},
      {"/safety", R"({"requiresApproval":null})", "invalid type: null, expected a boolean"},
      {"/directIntentExamples", R"([{"prompt":"p","extra":1}])",
       "unknown field `extra`, expected `prompt` or `recentUserPrompts`"},
      {"/directIntentExamples", R"([{"recentUserPrompts":null}])", "missing field `prompt`"},
  };
  for (const auto& c : cases) {
    Json value = minimal();
    value[Json::json_pointer(std::string(c.pointer))] = Json::parse(c.value);
    auto d = read(value);
    ASSERT_FALSE(d) << c.pointer << " = " << c.value;
    EXPECT_EQ(d.error().detail(), c.error) << c.pointer << " = " << c.value;
  }
}

TEST(CapabilityDescriptorTest, MissingReasonAndDuplicateKeysAreNamed) {
  Json value = minimal();
  value["availability"] = {{"status", "unavailable"}};
  EXPECT_EQ(read(value).error().detail(), "missing field `reason`");
  std::string twice(kMinimal);
  twice.insert(1, R"("title":"again",)");
  EXPECT_EQ(from_json_text<ToolCapabilityDescriptorV1>(twice).error().detail(), "duplicate field `title`");
  value = minimal();
  value["availability"] = {{"status", "gone"}};
  EXPECT_NE(read(value).error().detail().find("`available`, `unavailable`, `needs_review`"), std::string::npos);
}

TEST(CapabilityDescriptorTest, AvailabilityEquality) {
  EXPECT_NE(CapabilityAvailabilityV1::unavailable("a"), CapabilityAvailabilityV1::unavailable("b"));
  EXPECT_NE(CapabilityAvailabilityV1::unavailable("a"), CapabilityAvailabilityV1::needs_review("a"));
  EXPECT_EQ(CapabilityAvailabilityV1::available(), CapabilityAvailabilityV1::available());
  EXPECT_EQ(to_json(ToolDirectIntentExampleV1{"p", {"q"}}), Json::parse(R"({"prompt":"p","recentUserPrompts":["q"]})"));
  EXPECT_EQ(to_json(ToolDirectIntentExampleV1{"p", {}}).dump(), R"({"prompt":"p"})");
}

}  // namespace
}  // namespace orvane::tools::capability
