/*
 * Offers project analysis to the agent as callable tools built from one table. Each row of kTools
 * becomes a RegisteredTool whose schema and handler come from the same ToolSpec, and each handler
 * ends in the shared manager's analyze. The rows differ in name, wording, argument name and
 * fallback text; analyze receives the text alone, not which tool was called.
 */
#include "project_context/tools.hpp"

#include <array>

#include "project_context/project_context_manager.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::project_context {

namespace {

using nlohmann::json;

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view property;
  std::string_view property_description;
  // Sent to analyze when the call brings no usable string argument.
  std::string_view default_text;
};

constexpr std::array<ToolSpec, 3> kTools{{
    {"project_understand", "理解用户已添加的本地项目，并用大白话解释项目结构和关键入口", "question", "用户想了解的问题",
     "请解释这个项目"},
    {"project_find_risk", "检查用户已添加本地项目里可能影响使用的风险，并给出可读建议", "change",
     "用户准备做的改动或担心的问题", "检查项目风险"},
    {"project_explain_change_impact", "说明某个改动会影响用户已添加本地项目里的哪些地方", "change", "要评估影响的改动",
     "说明改动影响"},
}};

json schema_of(const ToolSpec& spec) {
  return {{"type", "object"},
          {"properties", {{std::string(spec.property), {{"type", "string"}, {"description", spec.property_description}}}}},
          {"required", json::array({spec.property})},
          {"additionalProperties", false}};
}

// A missing or non-string argument falls back to the default text although the schema requires it;
// an empty string is still a string and is passed on as it is.
runtime::Task<Result<json>> answer(std::shared_ptr<ProjectContextManager> manager, ToolSpec spec, json args) {
  std::string task(spec.default_text);
  if (args.is_object()) {
    auto it = args.find(spec.property);
    if (it != args.end() && it->is_string()) task = it->get<std::string>();
  }
  co_return co_await manager->analyze(std::move(task));
}

}  // namespace

runtime::Task<Result<void>> register_project_context_tools(tools::registry::ToolRegistry& registry,
                                                           std::shared_ptr<ProjectContextManager> manager) {
  for (const auto& spec : kTools) {
    tools::RegisteredTool tool;
    tool.source = tools::ToolSource::from(kToolSourceTag);
    tool.name = spec.name;
    tool.description = spec.description;
    tool.parameters = schema_of(spec);
    // The handler holds its own copies of the manager pointer and the row, so it keeps the manager
    // alive for as long as it exists.
    tool.handler = tools::handler::make_handler(
        [manager, spec](json args) { return answer(manager, spec, std::move(args)); });
    tool.requires_approval = false;
    if (auto registered = co_await registry.register_tool(std::move(tool)); !registered)
      co_return fail(std::move(registered.error()));
  }
  co_return Result<void>{};
}

}  // namespace orvane::project_context
