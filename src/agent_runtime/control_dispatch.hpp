// One request of a control connection turned into one response: the token
// and version checks, the method table, each method's parameter checks, the
// credential modification leases, the per-server set of running call ids and
// the process-wide browser lock. Every failure becomes a public code; a
// method's failure is logged with its error category, never its text.
#pragma once

#include <memory>
#include <string>

#include "agent_runtime/control_state.hpp"

namespace orvane::agent_runtime::control_server {

runtime::Task<ControlResponse> dispatch_request_for_owner(std::shared_ptr<ControlState> state,
                                                          ControlRequest request, std::string owner);

Result<void> validate_credential(const Json& credential);
Result<void> validate_tool_route_params(const ToolRouteParams& params);
Result<void> validate_project_trust_prompt(const ProjectTrustUiPrompt& prompt);

}  // namespace orvane::agent_runtime::control_server
