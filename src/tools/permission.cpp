/*
 * Picks the decision for a tool call by the first rule that matches, and gives each decision its
 * text.
 */
#include "tools/permission.hpp"

namespace orvane::tools::permission {

std::string_view as_str(ToolPermissionDecision decision) {
  switch (decision) {
    case ToolPermissionDecision::Allow: return "allow";
    case ToolPermissionDecision::Ask: return "ask";
    case ToolPermissionDecision::Deny: return "deny";
  }
  // Reached only by a value outside the enum, which gets the strictest text.
  return "deny";
}

ToolPermissionDecision decide_tool_permission(const ToolPermissionPolicy& policy, chat::ChatPermissionMode mode) {
  using chat::ChatPermissionMode;
  // Order matters: a disabled tool is denied even under full access, and full access is settled
  // before requires_approval counts.
  if (!policy.enabled) return ToolPermissionDecision::Deny;
  if (mode == ChatPermissionMode::FullAccess) return ToolPermissionDecision::Allow;
  if (policy.requires_approval) return ToolPermissionDecision::Ask;
  // The category plays no part: default and custom always ask.
  return mode == ChatPermissionMode::AutoReview ? ToolPermissionDecision::Allow : ToolPermissionDecision::Ask;
}

}  // namespace orvane::tools::permission
