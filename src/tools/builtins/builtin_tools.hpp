// Registration of the built-in tools of the start-up phase
// "desktop.startup.builtin_tools": "list_nodes", "ask_user", "create_rule"
// and "internet_search", in that order, each built only after the one
// before it was registered; the first failure ends it, earlier tools stay.
#pragma once

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtins/internet_search.hpp"
#include "tools/fwd.hpp"

namespace orvane::tools::builtins {

runtime::Task<Result<void>> register_builtin_tools_with_search_config(registry::ToolRegistry& registry,
                                                                      InternetSearchConfig search);

}  // namespace orvane::tools::builtins
