// The process's one tool registry. Four members, each behind its own async
// reader-writer lock: the tool map, the capability node catalog (its own
// lock), the storage slot and the set of hidden source tags. The only nested
// locks are hidden-sources then tools (in `snapshot`); the tool lock is
// released before the catalog or storage is used, and no lock is held while
// a handler or a storage operation runs. Reads share one immutable view (the
// visible tools, the alias map and the LLM form), dropped by every change of
// the tools or the hidden sources and built again by the next read.
//
// Aliases are computed over every registered tool, hidden ones included, so
// hiding a source never renames another tool; a capability's stored llmAlias
// is kept equal to its tool's wire alias, also when a later registration or
// removal moves the alias.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "tools/capability/node_catalog.hpp"
#include "tools/registry/llm_names.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::registry {

class DefaultToolRegistry final : public ToolRegistry {
 public:
  static std::shared_ptr<DefaultToolRegistry> create() { return std::make_shared<DefaultToolRegistry>(); }

  runtime::Task<Result<void>> register_tool(RegisteredTool tool) override;
  runtime::Task<Result<void>> register_capability(RegisteredTool tool,
                                                  capability::ToolCapabilityRegistrationV1 registration) override;
  runtime::Task<Result<std::size_t>> attach_capability_storage(
      std::shared_ptr<storage::StorageEngine> storage) override;
  runtime::Task<Result<void>> unregister(std::string name) override;
  runtime::Task<Result<std::size_t>> unregister_by_source(std::string tag) override;
  runtime::Task<Result<void>> hide_source(std::string tag) override;
  runtime::Task<Result<void>> publish_source(std::string tag) override;
  runtime::Task<Result<std::vector<RegisteredTool>>> list() override;
  runtime::Task<Result<std::vector<RegisteredTool>>> list_by_category(
      capability::ToolCapabilityCategoryV1 category) override;
  runtime::Task<Result<LlmToolList>> to_llm_format() override;
  runtime::Task<Result<ToolResult>> execute(std::string name, std::string call_id, Json arguments) override;
  runtime::Task<Result<ToolResult>> execute_with_runtime_context(std::string name, std::string call_id,
                                                                 Json arguments,
                                                                 std::optional<ToolRuntimeContext> context) override;
  runtime::Task<Result<bool>> requires_approval(std::string name) override;
  runtime::Task<Result<std::optional<RegisteredTool>>> get(std::string name_or_alias) override;
  runtime::Task<Result<std::vector<capability::ExecutableToolNodeV1>>> list_capability_nodes() override;
  runtime::Task<std::optional<capability::ExecutableToolNodeV1>> get_capability_node(
      std::string capability_id) override;
  runtime::Task<Result<capability::ValidatedToolCapabilityBindingV1>> validate_capability_binding(
      capability::ToolCapabilityBindingV1 binding) override;

  // Shared by register_tool and register_capability: stores the tool, sets
  // the descriptor's llmAlias to the tool's wire alias, puts the descriptor
  // into the catalog and persists the pair.
  runtime::Task<Result<void>> register_descriptor(RegisteredTool tool, capability::ToolCapabilityDescriptorV1 descriptor);
  runtime::Task<bool> capability_is_hidden(const capability::ExecutableToolNodeV1& node);
  runtime::Task<Result<void>> persist_capability_snapshot(capability::ToolCapabilityDescriptorV1 descriptor,
                                                          capability::ExecutableToolNodeV1 node);

 private:
  // The visible tools (copies), the alias map of all registered tools and
  // the visible tools in LLM form, by name.
  struct View {
    std::unordered_map<std::string, RegisteredTool> visible;
    AliasMap aliases;
    std::vector<LlmToolSchema> llm_tools;
  };
  runtime::Task<std::shared_ptr<const View>> view();
  // Brings every catalog entry's llmAlias in line with `aliases` (name →
  // alias) and persists the entries that changed.
  runtime::Task<Result<void>> realign_aliases(std::unordered_map<std::string, std::string> aliases);
  runtime::Task<std::unordered_map<std::string, std::string>> current_aliases();

  runtime::AsyncRwLock tools_lock_;
  std::unordered_map<std::string, RegisteredTool> tools_;
  capability::CapabilityNodeCatalog capability_catalog_;
  runtime::AsyncRwLock storage_lock_;
  std::shared_ptr<storage::StorageEngine> storage_;
  runtime::AsyncRwLock hidden_lock_;
  std::unordered_set<std::string> hidden_sources_;
  std::atomic<std::shared_ptr<const View>> view_;
};

}  // namespace orvane::tools::registry
