// The host tools a control server offers, over the tool registry: the list
// as host-tool descriptors (recomputed on every request), calls with the
// allow / ask / deny decision and their audit rows, approval-decision audit
// rows, and cancellation of calls in flight. Invariants:
// - The agent's own approval flag never authorises a call. A call whose
//   decision is "ask" runs only by consuming a grant that the host recorded
//   for exactly that call id, capability id and schema hash when the user
//   said yes; a grant serves one call. A grant given for a host-approval
//   block carries that block's context id into the call's context.
// - Each call runs in a task of its own on a strand; its entry is in the
//   active-call map before the task starts, so a cancel can never miss it,
//   and a cancelled call always fails as cancelled.
// - The backend of package operations offers nothing and runs nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agent_runtime/control_protocol.hpp"
#include "chat/permission_mode.hpp"
#include "storage/write_actor.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::agent_runtime::adapters {

class RegistryToolControl final : public control_server::HostToolControlBackend {
 public:
  using Registry = std::shared_ptr<tools::registry::ToolRegistry>;
  using Descriptor = control_server::HostToolDescriptor;

  // Package code gets no host tools: an empty list, every call refused.
  static std::shared_ptr<RegistryToolControl> for_packages();

  static std::shared_ptr<RegistryToolControl> for_session(Registry registry, std::set<std::string> preferred_sources,
                                                          std::vector<Descriptor> extra_descriptors,
                                                          std::string session_id, chat::ChatPermissionMode mode,
                                                          std::optional<storage::write_actor::WriteTx> writer);

  // The source label the agent sees for a registered tool, if it has one.
  static std::optional<std::string> source_for(const tools::RegisteredTool& tool);

  runtime::Task<Result<std::vector<Descriptor>>> list() override;
  runtime::Task<Result<control_server::Json>> call(std::string name, std::string call_id,
                                                   control_server::Json arguments, bool approval_granted) override;
  runtime::Task<Result<bool>> approval_decision(std::string name, std::string call_id, std::string capability_id,
                                                std::string schema_hash, std::optional<std::string> context_id,
                                                bool approved) override;
  runtime::Task<Result<bool>> cancel(std::string call_id) override;

  // The user said yes to this call: it may run once although it needs consent.
  // `context_id` names the host-approval block the yes was given for.
  void grant_approval(std::string call_id, std::string capability_id, std::string schema_hash,
                      std::optional<std::string> context_id = std::nullopt);

  struct ActiveCall;

  RegistryToolControl(Registry registry, std::set<std::string> preferred_sources,
                      std::vector<Descriptor> extra_descriptors, std::optional<std::string> session_id,
                      chat::ChatPermissionMode mode, std::optional<storage::write_actor::WriteTx> writer);

 private:
  using Grant = std::tuple<std::string, std::string, std::string>;

  runtime::Task<Result<std::vector<Descriptor>>> build_list(const std::vector<tools::RegisteredTool>& tools);
  // The grant's context id when there was a grant, which is then used up.
  std::optional<std::optional<std::string>> take_grant(const Grant& grant);
  runtime::Task<Result<void>> audit_call_decision(const Descriptor& descriptor, const std::string& call_id,
                                                  std::string_view decision, bool approval_granted);

  std::vector<Descriptor> extra_descriptors_;
  std::optional<std::string> session_id_;
  Registry registry_;  // null for package operations
  std::set<std::string> preferred_sources_;
  std::optional<storage::write_actor::WriteTx> writer_;
  std::mutex active_calls_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ActiveCall>> active_calls_;
  chat::ChatPermissionMode permission_mode_;
  std::mutex grants_mutex_;
  std::map<Grant, std::optional<std::string>> grants_;
};

// The answer of a tool call as the agent reads it: content blocks, details
// and whether it failed.
control_server::Json shape_tool_result(const tools::ToolResult& result);

}  // namespace orvane::agent_runtime::adapters
