// The IM runtime commands: install, status, start, stop, pairing, allow-list,
// identity window, accounts, storage consent and migration receipts. Each
// reads its arguments, calls `ImRuntimeManager` and turns errors into faults
// of its own operation.
#pragma once

#include <span>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::im_runtime {

contracts::desktop_fault::ClientFaultV1 fault(OrvaneError error, std::string_view operation);

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::im_runtime
