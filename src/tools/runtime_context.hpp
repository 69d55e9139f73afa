// The per-call context a caller of the registry hands to context-aware
// handlers. Created per call, moved whole into the execution and on into the
// tool's task; the registry itself only carries it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/permission_mode.hpp"
#include "storage/write_actor.hpp"

namespace orvane::tools {

struct ToolHierarchyContext {
  std::optional<std::string> current_tool_call_id;

  ToolHierarchyContext with_current_tool_call(std::string_view call_id) && {
    current_tool_call_id = std::string(call_id);
    return std::move(*this);
  }
};

struct ToolRuntimeContext {
  std::string session_id;
  ToolHierarchyContext hierarchy;
  // Lets a tool write its audit rows; one more sender on the actor's channel.
  std::optional<storage::write_actor::WriteTx> audit_writer;
  bool approval_granted = false;
  // The host-approval block (its contextId) the user's grant was given for.
  std::optional<std::string> approved_context_id;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::Default;
};

}  // namespace orvane::tools
