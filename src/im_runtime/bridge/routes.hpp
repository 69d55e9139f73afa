// One bridge request to one result: the request line and the bearer check,
// then one of the ten POST routes under "/v1/acp/". Each chat session has at
// most one prompt in flight through the bridge: the registry holds the
// session from the prompt's reservation until its run settles, is cancelled
// or fails to start.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "contracts/error.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "runtime/runtime.hpp"

namespace orvane::im_runtime::bridge {

inline constexpr std::string_view kAdapterKind = "cc-connect-acp";
inline constexpr std::string_view kSessionTitle = "社媒会话";
inline constexpr std::size_t kMaxPromptBytes = 524'288;

runtime::Task<Result<nlohmann::json>> dispatch(std::string request, std::shared_ptr<BridgeState> state,
                                               std::string token);

nlohmann::json session_result(const std::string& session_id);
Result<nlohmann::json> latest_event_cursor(const BridgeState& state, const std::string& session_id);
// The session must be an active chat session of the bridge's adapter kind;
// it then counts as one of the bridge's sessions.
runtime::Task<Result<nlohmann::json>> session_load(BridgeState& state, std::string session_id);

}  // namespace orvane::im_runtime::bridge
