// The Python runtime commands: the check (twice, under two operation ids)
// and the managed download. The page gets the status without the
// interpreter's path and the failure details; verdicts it cannot show and
// every failure arrive as a client fault.
#pragma once

#include <span>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"
#include "python_runtime/probe.hpp"

namespace orvane::commands::python_runtime {

std::expected<orvane::python_runtime::PythonRuntimeStatus, contracts::desktop_fault::ClientFaultV1>
public_runtime_status(orvane::python_runtime::PythonRuntimeStatus status, std::string_view operation);

contracts::desktop_fault::ClientFaultV1 runtime_command_fault(OrvaneError error, std::string_view operation,
                                                              contracts::desktop_fault::DesktopErrorCode fallback);

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::python_runtime
