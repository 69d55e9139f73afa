// The Help Think commands of the page: assess a chat request and read the
// session's newest assessment (failures answered with the error's display
// text), and attach a file for the assessment (failures answered with the
// client fault of "help_think.add_file").
#pragma once

#include <span>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::help_think {

std::span<const ipc::CommandEntry> entries();

std::string map_err(const OrvaneError& error);
contracts::desktop_fault::ClientFaultV1 add_file_fault(const OrvaneError& error);

}  // namespace orvane::commands::help_think
