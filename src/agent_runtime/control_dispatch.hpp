// One request of a control connection turned into one response: the token
// and version checks, the method table, each method's parameter checks, the
// credential modification leases, the per-server set of running call ids and
// the process-wide browser lock. Every failure becomes a public code; a
// method's failure is logged with its error category, never its text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/control_state.hpp"

namespace orvane::agent_runtime::control_server {

// The code a request is refused with before its method is looked at (a
// blank id, a wrong token, another protocol version), or nothing when it
// passes: a connection whose request passes has proved itself.
std::optional<std::string_view> entry_refusal(const ControlState& state, const ControlRequest& request);

runtime::Task<ControlResponse> dispatch_request_for_owner(std::shared_ptr<ControlState> state,
                                                          ControlRequest request, std::string owner);

Result<void> validate_credential(const Json& credential);
Result<void> validate_tool_route_params(const ToolRouteParams& params);
Result<void> validate_project_trust_prompt(const ProjectTrustUiPrompt& prompt);

}  // namespace orvane::agent_runtime::control_server
