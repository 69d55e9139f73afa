// The agent IPC commands: runtime preparation, the runtime's state, runs and
// their controls, agent packages, and the extension-UI answer, whose answers to the
// provider sign-in helper's prompts (ids beginning "provider-auth:") go to
// ProviderAuthService.
// Every failure is answered as the fault of its operation.
#pragma once

#include <span>

#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::agent_runtime {

// The fault the page receives for an agent command's error; logs it.
contracts::desktop_fault::ClientFaultV1 fault(OrvaneError error, std::string_view operation);

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::agent_runtime
