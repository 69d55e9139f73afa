// The allow / ask / deny decision for one tool call from the tool's policy and
// the session's permission mode. Pure; the registry never asks the user, its
// callers take this decision before they execute.
#pragma once

#include <cstdint>
#include <string_view>

#include "chat/permission_mode.hpp"
#include "tools/capability/descriptor.hpp"

namespace orvane::tools::permission {

struct ToolPermissionPolicy {
  bool enabled = true;
  bool requires_approval = false;
  capability::ToolCapabilityCategoryV1 category = capability::ToolCapabilityCategoryV1::Builtin;
};

enum class ToolPermissionDecision : std::uint8_t { Allow, Ask, Deny };

std::string_view as_str(ToolPermissionDecision decision);  // "allow", "ask", "deny"

ToolPermissionDecision decide_tool_permission(const ToolPermissionPolicy& policy, chat::ChatPermissionMode mode);

}  // namespace orvane::tools::permission
