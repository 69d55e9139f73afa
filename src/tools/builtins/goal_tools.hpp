// The agent's goal tools: "goal_update_progress", "goal_complete" and
// "goal_block", each on the goal named by "goal_id" or else the one active
// goal, through the goal store, answering the goal as stored after the change.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "goal/goal_store.hpp"
#include "runtime/runtime.hpp"
#include "tools/fwd.hpp"
#include "tools/registered_tool.hpp"

namespace orvane::tools::builtins {

inline constexpr std::string_view kGoalSourceTag = "orvane.goal";

RegisteredTool build_goal_update_progress_tool(goal::GoalStore store);
RegisteredTool build_goal_complete_tool(goal::GoalStore store);
RegisteredTool build_goal_block_tool(goal::GoalStore store);

// A non-blank "goal_id" string, trimmed; otherwise the active goal's id.
runtime::Task<Result<std::string>> goal_id_arg_or_active(goal::GoalStore& store, const nlohmann::json& args);

// The three tools in order, each awaited; the first failure ends it.
runtime::Task<Result<void>> register_goal_tools(registry::ToolRegistry& registry, goal::GoalStore store);

}  // namespace orvane::tools::builtins
