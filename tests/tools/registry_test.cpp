/*
 * Drives a fresh registry through registration, hiding, publishing, execution and removal, then
 * reads it back as a tool list, as capability nodes and as the list of names given to a model.
 * Tools come from one factory whose default answer names the tool, so the output tells which one
 * ran. Registry calls are coroutines; the fixture runs each to its end on a small runtime before
 * the next begins, so a read must see the change made just before it. Hiding goes by source tag,
 * while bindings are checked against a capability's id, version and schema hash.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "storage/storage_test_support.hpp"
#include "tools/capability/canonical_json.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::tools::registry {
namespace {

using capability::ToolCapabilityBindingV1;
using capability::ToolCapabilityCategoryV1;
using storage::testing::run_task;

// A tool that answers {"tool": its name} and counts its calls.
RegisteredTool tool(std::string name, std::optional<std::string> source = std::nullopt, bool approval = false) {
  RegisteredTool t;
  t.name = name;
  t.description = "the " + name + " tool";
  // The schema is the same for every name, so tests can rebuild a tool with this function and
  // compare schema hashes.
  t.parameters = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  if (source) t.source = ToolSource::from(*source);
  t.requires_approval = approval;
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the handler
  // has to outlive the task it returns.
  t.handler = handler::make_handler([name](Json) -> runtime::Task<Result<Json>> { co_return Json{{"tool", name}}; });
  return t;
}

class ToolRegistryTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(runtime::Task<T> task) {
    return run_task(rt_, std::move(task));
  }
  // ASSERT_TRUE leaves only this helper, so after a failed registration the calling test is marked
  // failed but goes on.
  void add(RegisteredTool t) { ASSERT_TRUE(run(registry_->register_tool(std::move(t)))); }
  Result<ToolResult> execute(std::string name) { return run(registry_->execute(std::move(name), "call-1", Json::object())); }
  // Covers only a refusal by the registry: a handler that fails still yields a result and so
  // counts as "ran" here.
  std::string error_of(Result<ToolResult> result) { return result ? "ran" : result.error().display(); }

  // Declared before registry_, so the registry is destroyed first, while the runtime still exists.
  runtime::Runtime rt_{2, 1};
  std::shared_ptr<DefaultToolRegistry> registry_ = DefaultToolRegistry::create();
};

TEST_F(ToolRegistryTest, AHiddenSourcesToolIsUnknownUntilPublished) {
  add(tool("read", "mcp:files"));
  add(tool("plain"));
  ASSERT_TRUE(run(registry_->hide_source("mcp:files")));
  EXPECT_EQ(error_of(execute("read")), "非法输入: 工具不存在: read");
  // The hidden tool and a name that was never registered give the same message, so a caller cannot
  // learn from it that a hidden tool exists.
  EXPECT_EQ(error_of(execute("never")), "非法输入: 工具不存在: never");
  EXPECT_EQ(run(registry_->requires_approval("read")).error().display(), "非法输入: 工具不存在: read");
  EXPECT_FALSE(run(registry_->get("read"))->has_value());
  EXPECT_EQ(run(registry_->list())->size(), 1u);
  auto nodes = run(registry_->list_capability_nodes());
  ASSERT_TRUE(nodes && nodes->size() == 1);
  EXPECT_EQ(nodes->front().capability_id, "plain");
  EXPECT_FALSE(run(registry_->get_capability_node("read")).has_value());

  ASSERT_TRUE(run(registry_->publish_source("mcp:files")));
  auto result = execute("read");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->output, Json::parse(R"({"tool":"read"})"));
  EXPECT_TRUE(run(registry_->get_capability_node("read")).has_value());
}

TEST_F(ToolRegistryTest, HidingATagBeforeRegistrationHidesTheNewTool) {
  // No tool bears the tag yet. Hiding is remembered for the tag itself, so a tool registered under
  // it later starts out hidden.
  ASSERT_TRUE(run(registry_->hide_source("later")));
  add(tool("late", "later"));
  EXPECT_FALSE(execute("late"));
  auto nodes = run(registry_->list_capability_nodes());
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
}

TEST_F(ToolRegistryTest, ExecutionByAliasTimingAndHandlerErrors) {
  add(tool("web search"));
  RegisteredTool failing = tool("failing");
  failing.handler = handler::make_handler(
      [](Json) -> runtime::Task<Result<Json>> { co_return fail(OrvaneError::internal("boom")); });
  add(std::move(failing));

  auto by_alias = execute("web_search__6585cd65f194d6bb");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->tool_name, "web search");
  EXPECT_EQ(by_alias->tool_call_id, "call-1");
  EXPECT_EQ(execute("web search")->tool_name, "web search");

  auto failed = execute("failing");
  // A failing handler is not a registry error: the call yields a result with success false, and
  // the capability remains Available.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error, "内部错误: boom");
  EXPECT_EQ(failed->execution_status, ToolExecutionStatus::Failed);
  EXPECT_EQ(failed->capability_status, ToolCapabilityStatus::Available);

  auto listed = run(registry_->to_llm_format());
  ASSERT_TRUE(listed);
  const auto& schemas = **listed;
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].name, "failing");  // ordered by internal name
  EXPECT_EQ(schemas[1].name, "web_search__6585cd65f194d6bb");
  EXPECT_EQ(schemas[1].tool_type, "function");
}

TEST_F(ToolRegistryTest, ContextReachesOnlyContextHandlers) {
  // Three outcomes in one number: 0 if the handler never ran, 1 if it saw the full context, -1 if
  // it ran without it, as plain execute makes it do.
  auto seen = std::make_shared<std::atomic<int>>(0);
  RegisteredTool aware = tool("aware");
  aware.handler = handler::make_context_handler(
      [seen](Json, std::optional<ToolRuntimeContext> context) -> runtime::Task<Result<Json>> {
        seen->store(context && context->session_id == "s1" && context->approval_granted ? 1 : -1);
        co_return Json(nullptr);
      });
  add(std::move(aware));
  ToolRuntimeContext context;
  context.session_id = "s1";
  context.approval_granted = true;
  context.permission_mode = chat::ChatPermissionMode::FullAccess;
  ASSERT_TRUE(run(registry_->execute_with_runtime_context("aware", "c", Json::object(), std::move(context))));
  EXPECT_EQ(seen->load(), 1);
  ASSERT_TRUE(run(registry_->execute("aware", "c", Json::object())));
  EXPECT_EQ(seen->load(), -1);
}

TEST_F(ToolRegistryTest, ReRegistrationReplacesAndUnregisterDropsTheCapability) {
  add(tool("t"));
  RegisteredTool second = tool("t");
  second.handler = handler::make_handler([](Json) -> runtime::Task<Result<Json>> { co_return Json("second"); });
  add(std::move(second));
  EXPECT_EQ(run(registry_->list())->size(), 1u);
  EXPECT_EQ(execute("t")->output, Json("second"));

  // Removing an unknown name counts as success. Removal by name drops the capability node too,
  // whereas removal by source keeps the node and marks it disconnected.
  ASSERT_TRUE(run(registry_->unregister("never-registered")));
  ASSERT_TRUE(run(registry_->unregister("t")));
  EXPECT_FALSE(run(registry_->get_capability_node("t")).has_value());
  EXPECT_TRUE((*run(registry_->to_llm_format()))->empty());
}

// Mended: a hashed alias never shadows another tool's own name, and the alias
// stored in the descriptor is the one on the wire, whatever the order.
TEST_F(ToolRegistryTest, CollidingAliasesStayReachableAndMatchTheDescriptor) {
  for (bool dotted_first : {true, false}) {
    registry_ = DefaultToolRegistry::create();
    if (dotted_first) add(tool("a.b"));
    add(tool("a_b__e61d99190466522c"));
    if (!dotted_first) add(tool("a.b"));
    auto listed = run(registry_->to_llm_format());
    ASSERT_TRUE(listed);
    const auto& schemas = **listed;
    ASSERT_EQ(schemas.size(), 2u);
    for (const auto& schema : schemas) {
      // Goes round the whole circle: the wire name runs a tool, the result gives its internal
      // name, and that name's descriptor must hold the same wire name.
      auto result = execute(schema.name);
      ASSERT_TRUE(result) << schema.name;
      auto node = run(registry_->get_capability_node(result->tool_name));
      ASSERT_TRUE(node);
      EXPECT_EQ(node->llm_alias, schema.name) << "dotted first: " << dotted_first;
      EXPECT_EQ(result->output, (Json{{"tool", result->tool_name}}));
    }
    // Order is by internal name and '.' sorts before '_', so a.b comes first, under the suffixed
    // alias.
    EXPECT_EQ(schemas[0].name, "a_b__e61d99190466522c__e61d99190466522c_2");
  }
}

TEST_F(ToolRegistryTest, RemovingASourceMarksItsCapabilitiesDisconnected) {
  add(tool("read", "mcp:files"));
  add(tool("write", "mcp:files"));
  add(tool("other", "mcp:web"));
  add(tool("plain"));
  // The count is of tools removed now: read and write make 2, and a repeat gives 0. Their
  // capability nodes remain and give the reason for being unavailable.
  EXPECT_EQ(*run(registry_->unregister_by_source("mcp:files")), 2u);
  EXPECT_EQ(run(registry_->list())->size(), 2u);
  auto node = run(registry_->get_capability_node("read"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->availability, capability::CapabilityAvailabilityV1::unavailable("provider_disconnected"));
  EXPECT_TRUE(run(registry_->get_capability_node("other"))->availability.is_available());
  EXPECT_EQ(*run(registry_->unregister_by_source("mcp:files")), 0u);

  auto binding = run(registry_->validate_capability_binding({"read", "legacy-v1", node->schema_hash}));
  EXPECT_EQ(binding.error().display(), "业务校验失败: 能力当前不可用: read (provider_disconnected)");
  // The category is not taken from the mcp: prefix of a tag: other and plain both count as
  // Builtin, and the removed pair is no longer counted.
  EXPECT_EQ(run(registry_->list_by_category(ToolCapabilityCategoryV1::Builtin))->size(), 2u);
  EXPECT_TRUE(run(registry_->list_by_category(ToolCapabilityCategoryV1::Mcp))->empty());
}

// Reads share a view of the tools; every kind of change must reach the read
// right after it.
TEST_F(ToolRegistryTest, EveryChangeReachesTheNextRead) {
  const auto names = [&] {
    std::vector<std::string> out;
    auto schemas = run(registry_->to_llm_format());
    for (const auto& schema : **schemas) out.push_back(schema.name);
    return out;
  };
  using Names = std::vector<std::string>;
  add(tool("a"));
  EXPECT_EQ(names(), Names{"a"});
  auto before = run(registry_->to_llm_format());  // a list handed out is never changed later
  add(tool("b", "mcp:files"));
  EXPECT_EQ(names(), (Names{"a", "b"}));
  ASSERT_EQ((*before)->size(), 1u);
  EXPECT_EQ((**before)[0].name, "a");
  ASSERT_TRUE(run(registry_->hide_source("mcp:files")));
  EXPECT_EQ(names(), Names{"a"});
  EXPECT_FALSE(execute("b"));
  ASSERT_TRUE(run(registry_->publish_source("mcp:files")));
  EXPECT_EQ(names(), (Names{"a", "b"}));
  EXPECT_TRUE(execute("b"));
  EXPECT_EQ(*run(registry_->unregister_by_source("mcp:files")), 1u);
  EXPECT_EQ(names(), Names{"a"});
  ASSERT_TRUE(run(registry_->unregister("a")));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(run(registry_->list())->empty());
}

TEST_F(ToolRegistryTest, BindingValidation) {
  add(tool("t", "src", true));
  capability::ToolCapabilityRegistrationV1 registration;
  registration.capability_id = "cap.v2";
  registration.capability_version = "2.0";
  registration.source = {ToolCapabilityCategoryV1::NodePackage, "pkg", "1.0"};
  registration.runtime = {"node_package", "1.0"};
  registration.output_schema = Json::parse(R"({"type":"string"})");
  // Here the capability id differs from the tool's name: cap.v2 is looked up and bound, while the
  // tool itself is registered as u.
  ASSERT_TRUE(run(registry_->register_capability(tool("u"), registration)));
  const auto hash = run(registry_->get_capability_node("cap.v2"))->schema_hash;
  EXPECT_EQ(hash, capability::canonical_schema_hash(tool("u").parameters, registration.output_schema));

  struct Case {
    ToolCapabilityBindingV1 binding;
    std::string_view error;  // empty: accepted
  };
  const auto t_hash = run(registry_->get_capability_node("t"))->schema_hash;
  // An unknown id is a different error from a known id with a stale version or hash. With 2.0
  // registered, binding to 1.0 fails even though the hash is right.
  const Case cases[] = {
      {{"cap.v2", "2.0", hash}, ""},
      {{"t", "legacy-v1", t_hash}, ""},
      {{"cap.v2", "2.0", std::string(64, '0')}, "业务校验失败: 能力绑定已过期: cap.v2"},
      {{"cap.v2", "1.0", hash}, "业务校验失败: 能力绑定已过期: cap.v2"},
      {{"missing", "1", hash}, "非法输入: 能力不存在: missing"},
  };
  for (const auto& c : cases) {
    auto result = run(registry_->validate_capability_binding(c.binding));
    EXPECT_EQ(result ? "" : result.error().display(), c.error) << c.binding.capability_id;
  }
  auto ok = run(registry_->validate_capability_binding({"t", "legacy-v1", t_hash}));
  EXPECT_EQ(ok->runtime_tool_id, "t");
  EXPECT_TRUE(ok->requires_approval);
  // Approval is not part of the schema hash, so the old binding stays valid and validation returns
  // the tool's present requirement, false.
  add(tool("t", "src", false));  // approval requirement changed since
  EXPECT_FALSE(run(registry_->validate_capability_binding({"t", "legacy-v1", t_hash}))->requires_approval);

  // Hiding makes the capability not exist for a binding, unlike removal by source, which makes it
  // unavailable.
  ASSERT_TRUE(run(registry_->hide_source("src")));
  EXPECT_EQ(run(registry_->validate_capability_binding({"t", "legacy-v1", t_hash})).error().display(),
            "非法输入: 能力不存在: t");
}

// Mended: an offline runtime is the runtime-unavailable kind, which UI
// actions record as an offline capability rather than an invalid binding.
TEST_F(ToolRegistryTest, AnOfflineRuntimeIsReportedAsRuntimeUnavailable) {
  add(tool("t"));
  auto node = run(registry_->get_capability_node("t"));
  ASSERT_TRUE(node);
  // Points the descriptor at a tool that is not registered while id, version and hash still match,
  // so the check for a live tool is the one that fails.
  node->runtime_tool_id = "gone";
  auto result = run(validate_node_binding(*registry_, *node, {"t", "legacy-v1", node->schema_hash}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), OrvaneError::Kind::RuntimeUnavailable);
  EXPECT_EQ(result.error().detail(), "能力运行时已离线: t");
}

TEST_F(ToolRegistryTest, LegacyDescriptorOfAPlainRegistration) {
  add(tool("x.y", "mcp:srv", true));
  auto node = run(registry_->get_capability_node("x.y"));
  ASSERT_TRUE(node);
  // A plain registration gives no version, so the registry fills in this one, which is why
  // bindings to plain tools use legacy-v1.
  EXPECT_EQ(node->capability_version, "legacy-v1");
  EXPECT_EQ(node->runtime.kind, "tool_registry");
  EXPECT_EQ(node->source.provider_id, "mcp:srv");
  EXPECT_EQ(node->llm_alias, llm_alias_for_internal_id("x.y"));
  EXPECT_TRUE(node->safety.requires_approval);
  EXPECT_FALSE(node->safety.read_only);
  // The rebuilt tool has no source and no approval flag, yet the hash agrees, since only the
  // schemas go into it.
  EXPECT_EQ(node->schema_hash, capability::canonical_schema_hash(tool("x.y").parameters, std::nullopt));
  EXPECT_TRUE(run(registry_->persist_capability_snapshot({}, {})));  // no storage yet: nothing to do
}

}  // namespace
}  // namespace orvane::tools::registry
