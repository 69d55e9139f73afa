/*
 * Walks a fixed list of builder functions and registers what each one returns, stopping at the
 * first error.
 */
#include "tools/builtins/builtin_tools.hpp"

#include <functional>

#include "tools/builtins/node_tools.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::builtins {

runtime::Task<Result<void>> register_builtin_tools_with_search_config(registry::ToolRegistry& registry,
                                                                      InternetSearchConfig search) {
  // std::function lets the capturing search lambda sit beside plain functions. That lambda moves
  // from search, so it must run at most once.
  const std::function<RegisteredTool()> builders[] = {
      &build_list_nodes_tool,
      &build_ask_user_tool,
      &build_create_rule_tool,
      [&search] { return build_internet_search_tool(std::move(search)); },
  };
  for (const auto& build : builders) {
    auto tool = build();
    if (auto registered = co_await registry.register_tool(std::move(tool)); !registered)
      co_return fail(std::move(registered.error()));
  }
  co_return Result<void>{};
}

}  // namespace orvane::tools::builtins
