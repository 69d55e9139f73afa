// The registry interface every service that registers or calls tools holds
// (shared, as the abstract type). Operations are asynchronous; "Result" is a
// value or an OrvaneError. `register_tool` is the registry's "register"
// (a reserved word in C++).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "tools/capability/binding.hpp"
#include "tools/capability/executable_node.hpp"
#include "tools/registered_tool.hpp"
#include "tools/runtime_context.hpp"
#include "tools/tool_result.hpp"

namespace orvane::tools::registry {

// The visible tools in LLM form, ordered by internal name; shared and never
// changed, so a call hands it out without copying the schemas.
using LlmToolList = std::shared_ptr<const std::vector<LlmToolSchema>>;

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;

  virtual runtime::Task<Result<void>> register_tool(RegisteredTool tool) = 0;
  virtual runtime::Task<Result<void>> register_capability(RegisteredTool tool,
                                                          capability::ToolCapabilityRegistrationV1 registration) = 0;
  // Answers how many restored snapshots were marked unavailable (counting
  // rows kept unread, which are verified on first use).
  virtual runtime::Task<Result<std::size_t>> attach_capability_storage(
      std::shared_ptr<storage::StorageEngine> storage) = 0;
  virtual runtime::Task<Result<void>> unregister(std::string name) = 0;
  virtual runtime::Task<Result<std::size_t>> unregister_by_source(std::string tag) = 0;
  virtual runtime::Task<Result<void>> hide_source(std::string tag) = 0;
  virtual runtime::Task<Result<void>> publish_source(std::string tag) = 0;
  virtual runtime::Task<Result<std::vector<RegisteredTool>>> list() = 0;
  virtual runtime::Task<Result<std::vector<RegisteredTool>>> list_by_category(
      capability::ToolCapabilityCategoryV1 category) = 0;
  virtual runtime::Task<Result<LlmToolList>> to_llm_format() = 0;
  virtual runtime::Task<Result<ToolResult>> execute(std::string name, std::string call_id, Json arguments) = 0;
  virtual runtime::Task<Result<ToolResult>> execute_with_runtime_context(std::string name, std::string call_id,
                                                                         Json arguments,
                                                                         std::optional<ToolRuntimeContext> context) = 0;
  virtual runtime::Task<Result<bool>> requires_approval(std::string name) = 0;
  virtual runtime::Task<Result<std::optional<RegisteredTool>>> get(std::string name_or_alias) = 0;
  virtual runtime::Task<Result<std::vector<capability::ExecutableToolNodeV1>>> list_capability_nodes() = 0;
  virtual runtime::Task<std::optional<capability::ExecutableToolNodeV1>> get_capability_node(
      std::string capability_id) = 0;
  virtual runtime::Task<Result<capability::ValidatedToolCapabilityBindingV1>> validate_capability_binding(
      capability::ToolCapabilityBindingV1 binding) = 0;
};

// Steps of the binding check after the node was found: stale identity,
// unavailable capability, offline runtime, then the current approval flag.
runtime::Task<Result<capability::ValidatedToolCapabilityBindingV1>> validate_node_binding(
    ToolRegistry& registry, capability::ExecutableToolNodeV1 node, capability::ToolCapabilityBindingV1 binding);

}  // namespace orvane::tools::registry
