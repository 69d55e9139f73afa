// The capability node commands through the dispatcher against the real tool
// registry, and a registry that fails to show the fault answered.
#include <gtest/gtest.h>

#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using orvane::ipc::Json;
namespace registry = orvane::tools::registry;
// Checks the commands that list and fetch capability nodes, first over the real registry and then
// over one whose operations fail. With the real registry a tool is registered, found through the
// dispatcher, hidden by its source and published again. With the failing one, the answer and the
// captured log are searched for the registry's own error text, which must appear in neither. Each
// test puts its registry into the harness state before its first command.
template <typename T>
using Task = orvane::runtime::Task<T>;
using orvane::Result;

// Every operation fails with one secret text.
class BrokenRegistry final : public registry::ToolRegistry {
 public:
  // A single distinctive text for the failures gives the test one string to search for in the
  // answer and in the log.
  static orvane::OrvaneError broken() { return orvane::OrvaneError::other("registry-secret-text"); }
  Task<Result<void>> register_tool(orvane::tools::RegisteredTool) override { co_return orvane::fail(broken()); }
  Task<Result<void>> register_capability(orvane::tools::RegisteredTool,
                                         orvane::tools::capability::ToolCapabilityRegistrationV1) override {
    co_return orvane::fail(broken());
  }
  Task<Result<std::size_t>> attach_capability_storage(std::shared_ptr<orvane::storage::StorageEngine>) override {
    co_return orvane::fail(broken());
  }
  Task<Result<void>> unregister(std::string) override { co_return orvane::fail(broken()); }
  Task<Result<std::size_t>> unregister_by_source(std::string) override { co_return orvane::fail(broken()); }
  Task<Result<void>> hide_source(std::string) override { co_return orvane::fail(broken()); }
  Task<Result<void>> publish_source(std::string) override { co_return orvane::fail(broken()); }
  Task<Result<std::vector<orvane::tools::RegisteredTool>>> list() override { co_return orvane::fail(broken()); }
  Task<Result<std::vector<orvane::tools::RegisteredTool>>> list_by_category(
      orvane::tools::capability::ToolCapabilityCategoryV1) override {
    co_return orvane::fail(broken());
  }
  Task<Result<orvane::tools::registry::LlmToolList>> to_llm_format() override { co_return orvane::fail(broken()); }
  Task<Result<orvane::tools::ToolResult>> execute(std::string, std::string, Json) override {
    co_return orvane::fail(broken());
  }
  Task<Result<orvane::tools::ToolResult>> execute_with_runtime_context(
      std::string, std::string, Json, std::optional<orvane::tools::ToolRuntimeContext>) override {
    co_return orvane::fail(broken());
  }
  Task<Result<bool>> requires_approval(std::string) override { co_return orvane::fail(broken()); }
  Task<Result<std::optional<orvane::tools::RegisteredTool>>> get(std::string) override {
    co_return orvane::fail(broken());
  }
  Task<Result<std::vector<orvane::tools::capability::ExecutableToolNodeV1>>> list_capability_nodes() override {
    co_return orvane::fail(broken());
  }
  // The return type has no place for an error, so an empty optional is the only failure this
  // method can give.
  Task<std::optional<orvane::tools::capability::ExecutableToolNodeV1>> get_capability_node(std::string) override {
    co_return std::nullopt;
  }
  Task<Result<orvane::tools::capability::ValidatedToolCapabilityBindingV1>> validate_capability_binding(
      orvane::tools::capability::ToolCapabilityBindingV1) override {
    co_return orvane::fail(broken());
  }
};

// Makes a tool with a small object schema and a handler that ignores its argument and returns an
// empty object. The source text matters to the caller: the same string, such as `mcp:x`, later
// hides and publishes the tool.
orvane::tools::RegisteredTool plain_tool(std::string name, std::string source) {
  orvane::tools::RegisteredTool t;
  t.name = name;
  t.description = "the " + name + " tool";
  t.parameters = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  t.source = orvane::tools::ToolSource::from(source);
  t.handler = orvane::tools::handler::make_handler([](Json) -> Task<Result<Json>> { co_return Json::object(); });
  return t;
}

class CapabilityNodesTest : public ::testing::Test {
 protected:
  // The answer is dumped and parsed again so that it becomes a plain `Json` that can be compared
  // with the expected values. For an unknown command it returns null after recording a failure, so
  // that null cannot pass for a node that was not found.
  Json ok_of(const std::string& command, Json args = Json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "unknown");
    return answer ? Json::parse(answer->value.dump()) : Json();
  }
  orvane::testing::DispatchHarness harness;
  std::shared_ptr<registry::DefaultToolRegistry> tools = registry::DefaultToolRegistry::create();
};

TEST_F(CapabilityNodesTest, ListsAndFetchesVisibleNodes) {
  harness.state.manage<registry::ToolRegistry>(tools);
  EXPECT_EQ(ok_of("capability_node_list"), Json::array());
  // Registration is a coroutine, so it is run to its end on the harness runtime before the next
  // command looks for the tool.
  ASSERT_TRUE(orvane::storage::testing::run_task(harness.runtime(), tools->register_tool(plain_tool("finder", "mcp:x"))));
  auto listed = ok_of("capability_node_list");
  ASSERT_EQ(listed.size(), 1u);
  std::string id = listed[0]["capabilityId"];
  // Spaces, tabs and line breaks around the id are ignored: the padded id must give the same node
  // as the list did.
  EXPECT_EQ(ok_of("capability_node_get", {{"capabilityId", " \n" + id + "\t "}}), listed[0]);
  std::string upper = id;
  // The cast to unsigned char is needed because `toupper` is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters would be unchanged by upper-casing, and the lookup below would then find
  // the node and prove nothing about case.
  ASSERT_NE(upper, id);
  EXPECT_EQ(ok_of("capability_node_get", {{"capabilityId", upper}}), nullptr);

  // Hiding a source removes its nodes from both the list and the direct lookup but does not
  // unregister the tool. Publishing brings back the same node without a second registration.
  ASSERT_TRUE(orvane::storage::testing::run_task(harness.runtime(), tools->hide_source("mcp:x")));
  EXPECT_EQ(ok_of("capability_node_list"), Json::array());
  EXPECT_EQ(ok_of("capability_node_get", {{"capabilityId", id}}), nullptr);
  ASSERT_TRUE(orvane::storage::testing::run_task(harness.runtime(), tools->publish_source("mcp:x")));
  EXPECT_EQ(ok_of("capability_node_get", {{"capabilityId", id}}), listed[0]);

  // An id of the wrong type is a refused call, unlike an unknown id, which is a successful answer
  // of null.
  auto refused = harness.call("capability_node_get", {{"capabilityId", 3}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
}

TEST_F(CapabilityNodesTest, ARegistryErrorIsAFaultWithoutItsText) {
  // Capturing starts before the command and at debug level, so that a leak in a low-level event is
  // caught too.
  auto logs = orvane::testing::capture_logs("debug");
  harness.state.manage<registry::ToolRegistry>(std::make_shared<BrokenRegistry>());
  auto answer = harness.call("capability_node_list");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value["code"], "OVX-CORE-9001");
  EXPECT_EQ(answer->value.dump().find("registry-secret-text"), std::string::npos);
  // Searching for the secret would also succeed on an empty log, so the test separately requires
  // an event that names the failed operation.
  bool fault_logged = false;
  for (const auto& e : logs->events()) {
    EXPECT_EQ(e.message.find("registry-secret-text"), std::string::npos);
    for (const auto& [name, value] : e.fields)
      EXPECT_EQ(orvane::logging::field_text(value).find("registry-secret-text"), std::string::npos) << name;
    if (e.has("operation") && e.text("operation") == "capability_node.list") fault_logged = true;
  }
  EXPECT_TRUE(fault_logged);
  orvane::testing::capture_logs();
}

}  // namespace
