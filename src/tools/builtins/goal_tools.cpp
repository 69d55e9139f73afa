/*
 * Builds three tools that change a goal's state, and registers them. A call first settles which
 * goal it means, then checks its own argument, then calls the store, and goal_value turns the
 * store's answer or error into the tool's result. The tools share one schema helper and one record
 * helper, so they differ in name, texts, extra properties and the coroutine they run. The goal
 * store is passed by value throughout, except to the id look-up, which borrows it.
 */
#include "tools/builtins/goal_tools.hpp"

#include <cstdint>
#include <limits>

#include "chat/text.hpp"
#include "tools/builtins/node_tools.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::builtins {

namespace {

using nlohmann::json;

constexpr std::string_view kGoalIdDescription = "当前 Goal 的 id；省略时使用当前进行中的 Goal";

// Adds goal_id to the tool's own properties but not to required, which is what lets a call leave
// it out and mean the active goal.
json goal_schema(json properties, json required) {
  properties["goal_id"] = {{"type", "string"}, {"description", kGoalIdDescription}};
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

// The tools answer a JSON value; the goal's JSON form made into one.
Result<json> goal_value(Result<goal::AgentGoal> goal) {
  if (!goal) return fail(std::move(goal.error()));
  try {
    // Serialising and parsing both sit inside the try, so a json::exception from either becomes an
    // internal error and does not escape the coroutine.
    return json::parse(goal::to_json(*goal).dump());
  } catch (const json::exception& e) {
    return fail(OrvaneError::internal(std::string("Goal 序列化失败: ") + e.what()));
  }
}

// The pointer refers into args, so it is valid only while args lives and is not changed.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Accepts JSON integers only: 3 gives 3 and -1 gives -1, while 3.0, "3" and a missing member give
// nothing. The sign is not judged here.
std::optional<std::int64_t> integer_arg(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  // The unsigned case must come first, since is_number_integer is also true for unsigned values.
  // 9223372036854775808 is one above the int64 maximum, so it yields nothing here and does not
  // wrap to a negative number.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

runtime::Task<Result<json>> update_progress(goal::GoalStore store, json args) {
  // The goal is settled before the index is read, so a call with neither an active goal nor a
  // valid index reports the missing goal.
  auto id = co_await goal_id_arg_or_active(store, args);
  if (!id) co_return fail(std::move(id.error()));
  auto index = integer_arg(args, "current_step_index");
  if (!index) co_return fail(OrvaneError::invalid_input("current_step_index 必须是整数"));
  co_return goal_value(co_await store.update_progress(std::move(*id), *index));
}

runtime::Task<Result<json>> complete(goal::GoalStore store, json args) {
  auto id = co_await goal_id_arg_or_active(store, args);
  if (!id) co_return fail(std::move(id.error()));
  std::optional<std::string> no_reason;
  co_return goal_value(co_await store.set_status(std::move(*id), goal::GoalStatus::Completed, std::move(no_reason)));
}

runtime::Task<Result<json>> block(goal::GoalStore store, json args) {
  auto id = co_await goal_id_arg_or_active(store, args);
  if (!id) co_return fail(std::move(id.error()));
  const json* reason = member(args, "reason");
  // The type test comes before get_ref, which throws on a value that is not a string. A reason of
  // blanks is refused like a missing one.
  if (reason == nullptr || !reason->is_string() || chat::trim(reason->get_ref<const std::string&>()).empty())
    co_return fail(OrvaneError::invalid_input("reason 不能为空"));
  std::string trimmed(chat::trim(reason->get_ref<const std::string&>()));
  co_return goal_value(co_await store.block(std::move(*id), std::move(trimmed)));
}

RegisteredTool goal_record(std::string_view name, std::string_view description, json schema,
                           runtime::Task<Result<json>> (*run)(goal::GoalStore, json), goal::GoalStore store) {
  // The lambda is no coroutine itself: it calls run, whose by-value parameters put a copy of the
  // store and the arguments into the coroutine's own frame. A suspended call therefore does not
  // depend on the handler object.
  auto handler = handler::make_handler([store = std::move(store), run](json args) { return run(store, std::move(args)); });
  return builtin_record(kGoalSourceTag, name, description, std::move(schema), std::move(handler));
}

}  // namespace

RegisteredTool build_goal_update_progress_tool(goal::GoalStore store) {
  json index = {{"type", "integer"}, {"description", "当前正在执行的步骤下标，从 0 开始"}};
  return goal_record("goal_update_progress", "更新当前 Goal 的执行步骤。完成某一步后调用；current_step_index 从 0 开始。",
                     goal_schema({{"current_step_index", std::move(index)}}, json::array({"current_step_index"})),
                     &update_progress, std::move(store));
}

RegisteredTool build_goal_complete_tool(goal::GoalStore store) {
  // Passes an explicit empty object and array, so the schema shows "required" as [] and not as
  // null.
  return goal_record("goal_complete", "当当前 Goal 已满足验收标准时，标记为 completed。",
                     goal_schema(json::object(), json::array()), &complete, std::move(store));
}

RegisteredTool build_goal_block_tool(goal::GoalStore store) {
  json reason = {{"type", "string"}, {"description", "卡住原因，以及需要用户补充的信息"}};
  return goal_record("goal_block", "当当前 Goal 无法继续推进时，标记为 blocked，并写清楚需要用户补充什么。",
                     goal_schema({{"reason", std::move(reason)}}, json::array({"reason"})), &block, std::move(store));
}

// Both parameters are references held across an await, so the caller must keep them alive until
// the task ends; the callers above own them in their own frames.
runtime::Task<Result<std::string>> goal_id_arg_or_active(goal::GoalStore& store, const json& args) {
  const json* given = member(args, "goal_id");
  // A goal_id that is not a string, or is blank, is no error: 7 and "  " both lead to the active
  // goal.
  if (given != nullptr && given->is_string()) {
    auto trimmed = chat::trim(given->get_ref<const std::string&>());
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  auto active = co_await store.get_active();
  if (!active) co_return fail(std::move(active.error()));
  // The look-up succeeded but found no goal, which is a different case from the store error above.
  if (!*active) co_return fail(OrvaneError::invalid_input("当前没有进行中的 Goal"));
  co_return std::move((*active)->id);
}

runtime::Task<Result<void>> register_goal_tools(registry::ToolRegistry& registry, goal::GoalStore store) {
  using Builder = RegisteredTool (*)(goal::GoalStore);
  static constexpr Builder kBuilders[] = {&build_goal_update_progress_tool, &build_goal_complete_tool,
                                          &build_goal_block_tool};
  for (Builder build : kBuilders) {
    // Each builder gets its own copy of the store, so the loop can use it again for the next tool.
    auto tool = build(store);
    if (auto registered = co_await registry.register_tool(std::move(tool)); !registered)
      co_return fail(std::move(registered.error()));
  }
  co_return Result<void>{};
}

}  // namespace orvane::tools::builtins
