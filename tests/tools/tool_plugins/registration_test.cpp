// The fifteen tool-plugin tools as a start without Python, components or
// OfficeCLI leaves them in the registry, and a registry that refuses one.
#include <gtest/gtest.h>

#include "fakes/block_on.hpp"
#include "project_context/project_context_manager.hpp"
#include "support/forwarding_tool_registry.hpp"
#include "support/log_capture.hpp"
#include "tools/registry/default_tool_registry.hpp"
#include "tools/tool_plugins/tool_plugins.hpp"
#include "tools/tool_plugins/tool_plugins_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = orvane::tools::tool_plugins;
using nlohmann::json;
using orvane::OrvaneError;
using orvane::Result;
namespace reg = orvane::tools::registry;
namespace cap = orvane::tools::capability;

// Tools in the order they are expected to register. The descriptor test also reads the position as
// the group: 0 to 7 are doc_ai, 8 to 13 are office and 14 is the artifact tool. Moving or
// inserting a name therefore means adjusting the index bounds there too.
const std::vector<std::string> kPluginToolOrder = {
    "orvane.doc_ai.markitdown",  "orvane.doc_ai.xlsx_read", "orvane.doc_ai.xlsx_write", "orvane.doc_ai.pdf_text",
    "orvane.doc_ai.pdf_smart_read", "orvane.doc_ai.pdf_annotate", "orvane.doc_ai.paddleocr", "orvane.doc_ai.docling",
    "orvane.office.route",       "orvane.office.officecli", "orvane.office.inspect",    "orvane.office.batch_edit",
    "orvane.office.render",      "orvane.office.validate",  "orvane.artifact.write_copy"};

// The real registry, recording each registration and refusing one name.
class RecordingPluginRegistry final : public orvane::testing::ForwardingToolRegistry {
 public:
  // The first registry in the order test leaves this unset, so no plugin tool name matches it and
  // each registration is passed on.
  std::string refused;
  // Names in call order, with the refused one among them.
  std::vector<std::string> attempts;

  orvane::runtime::Task<Result<void>> register_capability(orvane::tools::RegisteredTool t,
                                                          cap::ToolCapabilityRegistrationV1 r) override {
    // Recorded before the refusal check so that a refused tool still counts as an attempt, and
    // before the tool is moved into the inner registry, while its name can still be read.
    attempts.push_back(t.name);
    if (t.name == refused) co_return orvane::fail(OrvaneError::internal("refused"));
    co_return co_await inner().register_capability(std::move(t), std::move(r));
  }
};

class ToolPluginRegistrationTest : public tp::testing::ToolPluginsFixture {};

// Joins the registry's two listings, capability nodes and registered tools, on the tool name and
// checks both halves of each tool against one table of expectations. The test calls neither
// install_doc_ai nor install_officecli, so the descriptors must be there whether or not an engine
// is.
TEST_F(ToolPluginRegistrationTest, AStartWithoutAnyEngineRegistersAllFifteenWithTheirDescriptors) {
  auto nodes = orvane::fakes::block_on(harness.runtime(), registry->list_capability_nodes());
  ASSERT_TRUE(nodes);
  std::map<std::string, cap::ExecutableToolNodeV1> by_name;
  for (auto& node : *nodes) by_name.emplace(node.runtime_tool_id, node);
  auto listed = orvane::fakes::block_on(harness.runtime(), registry->list());
  ASSERT_TRUE(listed);
  std::map<std::string, orvane::tools::RegisteredTool> tools;
  for (auto& tool : *listed) tools.emplace(tool.name, tool);

  // The artifact tool's runtime is expected to carry the application's own version, while the two
  // other groups have fixed version strings, so this value has to be computed.
  const std::string app_version(orvane::app::version());
  for (std::size_t i = 0; i < kPluginToolOrder.size(); ++i) {
    const auto& name = kPluginToolOrder[i];
    SCOPED_TRACE(name);
    // An ASSERT and not an EXPECT, because the at() calls below would throw on a missing name.
    ASSERT_TRUE(by_name.contains(name) && tools.contains(name));
    const auto& node = by_name.at(name);
    const auto& tool = tools.at(name);
    // Position 8 is orvane.office.route and 13 is orvane.office.validate. Position 14 makes both
    // flags false, so each conditional below falls through to its last value, the artifact one.
    const bool doc_ai = i < 8, office = i >= 8 && i < 14;
    const std::string source = doc_ai ? "tool-plugin:doc-ai" : office ? "orvane.office_runtime" : "orvane.artifact_store";
    EXPECT_EQ(tool.source_tag(), source);
    EXPECT_EQ(node.capability_id, name);
    EXPECT_EQ(node.capability_version, doc_ai ? "doc-ai-v1" : office ? "office-runtime-v1" : "artifact-copy-v1");
    EXPECT_EQ(node.runtime.kind,
              doc_ai ? "managed_python_component" : office ? "bundled_native_runtime" : "native_rust");
    EXPECT_EQ(node.runtime.version, doc_ai ? "doc-ai-v1" : office ? "1.0.141" : app_version);
    // Office tools share the Builtin category with the artifact tool; the doc_ai group alone is a
    // NodePackage.
    EXPECT_EQ(node.source.category,
              doc_ai ? cap::ToolCapabilityCategoryV1::NodePackage : cap::ToolCapabilityCategoryV1::Builtin);
    EXPECT_EQ(tool.category, node.source.category);
    EXPECT_EQ(node.source.provider_id, source);
    EXPECT_EQ(node.source.provider_version, doc_ai ? "doc-ai-v1" : office ? "1.0.141" : "artifact-copy-v1");
    EXPECT_EQ(node.prompt_snippet, std::nullopt);
    EXPECT_TRUE(node.prompt_guidelines.empty() && node.direct_intent_examples.empty());

    // Approval is stored on the tool and again in the node's safety data, so both copies are
    // compared. Of the six writing tools only this one is expected to ask for it.
    const bool approval = name == "orvane.office.officecli";
    const bool writing = name == "orvane.doc_ai.xlsx_write" || name == "orvane.doc_ai.pdf_annotate" ||
                         name == "orvane.office.officecli" || name == "orvane.office.batch_edit" ||
                         name == "orvane.office.render" || name == "orvane.artifact.write_copy";
    EXPECT_EQ(tool.requires_approval, approval);
    EXPECT_EQ(node.safety.requires_approval, approval);
    EXPECT_EQ(node.safety.read_only, !writing);
    EXPECT_EQ(node.safety.destructive, false);
    // For a writing tool idempotence is left unset, which is not the same as false: xlsx_read must
    // give true, xlsx_write must give nullopt. A descriptor that says false would fail here.
    EXPECT_EQ(node.safety.idempotent, writing ? std::nullopt : std::optional<bool>(true));
    if (doc_ai) {
      EXPECT_EQ(tool.parameters,
                json::parse(R"({"type":"object","additionalProperties":false,"properties":{
                  "path":{"type":"string","description":"Authorized local input file or request JSON path."},
                  "requestPath":{"type":"string","description":"Alias for path when the tool consumes a request JSON."}}})"));
      // Only markitdown describes the fields of its output; the other seven doc_ai tools promise
      // no more than an object.
      const json markdown = json::parse(
          R"({"type":"object","properties":{"format":{"type":"string"},"text":{"type":"string"}}})");
      const json plain = {{"type", "object"}};
      EXPECT_EQ(node.output_schema, name == "orvane.doc_ai.markitdown" ? markdown : plain);
    }
  }
  // Outside the doc_ai group the schemas differ from tool to tool, so a few are checked by name
  // after the loop.
  EXPECT_EQ(tools.at("orvane.office.inspect").parameters["required"], json::array({"path"}));
  EXPECT_EQ(tools.at("orvane.office.validate").parameters,
            json::parse(R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"]})"));
  EXPECT_EQ(tools.at("orvane.artifact.write_copy").parameters["properties"].size(), 7u);
  EXPECT_EQ(by_name.at("orvane.artifact.write_copy").output_schema,
            json::parse(R"({"type":"object","properties":{"artifactRef":{"type":"string"},"path":{"type":"string"},"bytes":{"type":"integer"}}})"));
}

// Calls the registration function directly, without the application start, once per registry. The
// first run takes everything and fixes the order; the second refuses the third name and shows that
// the error is handed back, that no later tool is tried and that the tools already accepted stay
// registered.
TEST(ToolPluginRegistrationOrderTest, RegistersInTableOrderAndARefusalEndsTheSequence) {
  orvane::runtime::Runtime rt(2, 1);
  orvane::testing::FakeShell shell;
  auto projects = std::make_shared<orvane::project_context::ProjectContextManager>();
  RecordingPluginRegistry all;
  auto registered = orvane::fakes::block_on(rt, tp::register_tool_plugin_tools(shell, all, nullptr, projects));
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(all.attempts, kPluginToolOrder);

  RecordingPluginRegistry refusing;
  // This is the third entry in the order table, so exactly two tools go in before the refusal.
  refusing.refused = "orvane.doc_ai.xlsx_write";
  auto refused = orvane::fakes::block_on(rt, tp::register_tool_plugin_tools(shell, refusing, nullptr, projects));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "内部错误: refused");
  auto listed = orvane::fakes::block_on(rt, refusing.list());
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& tool : *listed) names.insert(tool.name);
  // Nothing is rolled back: the two tools accepted before the refusal are still listed.
  EXPECT_EQ(names, (std::set<std::string>{"orvane.doc_ai.markitdown", "orvane.doc_ai.xlsx_read"}));
  // Two accepted and one refused; the remaining twelve were never offered.
  EXPECT_EQ(refusing.attempts.size(), 3u);
  rt.shutdown();
}

// Needs no action of its own, because the fixture's SetUp has already run the start and its log
// capture, a member, exists before SetUp. The success message must appear exactly once and the
// failure message not at all.
TEST_F(ToolPluginRegistrationTest, StartUpLogsTheRegistration) {
  auto done = logs->with_message("工具插件能力已注册（doc-ai + artifact store）");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "orvane::startup");
  EXPECT_TRUE(logs->with_message("工具插件能力注册失败——本机文档工具将不可用").empty());
}

}  // namespace
