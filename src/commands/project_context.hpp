// The page's commands for local projects, project sessions and session
// workspaces. Project commands and the claim/release of prepared sessions
// answer faults for named operations; the others answer the error's display
// text or a plain message. The owner is the settings' signed-in `user_id`.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_runtime/fwd.hpp"
#include "config/fwd.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::project_context {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

std::span<const ipc::CommandEntry> entries();

// The settings' `user_id` when present and not blank (kept untrimmed).
std::optional<std::string> owner_user_id(const config::ConfigService* config);

// The fault for `code` and `operation` with the error's category as source kind.
ClientFaultV1 project_storage_fault(OrvaneError error, DesktopErrorCode code, std::string_view operation);
ClientFaultV1 add_project_file_fault(OrvaneError error);
ClientFaultV1 add_project_storage_fault(OrvaneError error);

// {"adapter":"agent","available":…,"reason":…}; available in "ready" and "running".
nlohmann::ordered_json agent_adapter_status_from_runtime(
    const orvane::agent_runtime::product::ProductAgentRuntimeState& state);

}  // namespace orvane::commands::project_context
