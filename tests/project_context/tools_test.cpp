// The project-context tools as the agent meets them: registered in a real
// registry, listed with their schemas and executed by name.
#include <gtest/gtest.h>

#include "fakes/block_on.hpp"
#include "project_context/project_context_manager.hpp"
#include "project_context/tools.hpp"
#include "storage/storage_test_support.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using nlohmann::json;

class ProjectToolsTest : public ::testing::Test {
 protected:
  // The tools are registered with the fixture's own manager, so a project added to it later is
  // visible to them without registering again.
  void SetUp() override {
    auto registered = orvane::fakes::block_on(
        runtime, orvane::project_context::register_project_context_tools(*registry, manager));
    ASSERT_TRUE(registered) << registered.error().display();
  }
  // A failed call is recorded as a test failure and returned as null JSON, so the caller's
  // comparison fails too instead of reading the output of an error.
  json execute(const std::string& name, json args) {
    auto result = orvane::fakes::block_on(runtime, registry->execute(name, "call-1", std::move(args)));
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result ? result->output : json();
  }

  // Declared first and so destroyed last, after the registry and the manager that were used with
  // it.
  orvane::runtime::Runtime runtime{2, 1};
  std::shared_ptr<orvane::tools::registry::ToolRegistry> registry =
      orvane::tools::registry::DefaultToolRegistry::create();
  std::shared_ptr<orvane::project_context::ProjectContextManager> manager =
      std::make_shared<orvane::project_context::ProjectContextManager>();
};

TEST_F(ProjectToolsTest, EachToolHasOneRequiredStringArgumentAndNeedsNoApproval) {
  auto listed = orvane::fakes::block_on(runtime, registry->list());
  ASSERT_TRUE(listed);
  // Keyed by tool name, so the listing order does not matter. Comparing the whole map at the end
  // also catches a missing or an additional tool.
  std::map<std::string, std::string> properties;
  for (const auto& tool : *listed) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.source_tag(), "orvane.project_context");
    EXPECT_FALSE(tool.requires_approval);
    const auto& schema = tool.parameters;
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    // Fatal, because the next line takes the first property and there must be one to take.
    ASSERT_EQ(schema["properties"].size(), 1u);
    std::string property = schema["properties"].begin().key();
    EXPECT_EQ(schema["properties"][property]["type"], "string");
    // The one property is also the one required name, so the schema demands exactly what it
    // describes.
    EXPECT_EQ(schema["required"], json::array({property}));
    properties[tool.name] = property;
  }
  EXPECT_EQ(properties, (std::map<std::string, std::string>{{"project_understand", "question"},
                                                            {"project_find_risk", "change"},
                                                            {"project_explain_change_impact", "change"}}));
}

TEST_F(ProjectToolsTest, AnswersNoProjectUntilOneIsAddedThenEchoesTheTask) {
  // Without a project the answer has no "task" member, although a question was given.
  EXPECT_EQ(execute("project_understand", {{"question", "q"}}),
            (json{{"message", "请先通过聊天框左下角 + 添加本地项目。"}, {"status", "no_project"}}));
  orvane::storage::testing::TempDir dir;
  ASSERT_TRUE(manager->add_project(dir.path().string()));
  const std::string unavailable = "项目理解服务暂时不可用，聊天会继续正常回答。";
  struct Case {
    std::string tool;
    json args;
    std::string task;
  };
  // A string argument is echoed as it stands, even an empty one. A missing argument, a number in
  // its place, or null instead of the argument object gives the tool's own default phrase. So
  // {"question": 7} and an empty object both answer with the same task.
  const Case cases[] = {
      {"project_understand", {{"question", "q"}}, "q"},
      {"project_understand", json::object(), "请解释这个项目"},
      {"project_understand", {{"question", 7}}, "请解释这个项目"},
      {"project_understand", {{"question", ""}}, ""},
      {"project_find_risk", json::object(), "检查项目风险"},
      {"project_explain_change_impact", {{"change", "rename x"}}, "rename x"},
      {"project_explain_change_impact", json(), "说明改动影响"},
  };
  for (const auto& c : cases) {
    // The call succeeds and says "unavailable" in its output; it is not reported as a tool error,
    // which execute would have recorded.
    EXPECT_EQ(execute(c.tool, c.args), (json{{"message", unavailable}, {"status", "unavailable"}, {"task", c.task}}))
        << c.tool << " " << c.args.dump();
  }
}

}  // namespace
