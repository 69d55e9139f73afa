// The page's bug report and support commands: page tracking, front-end fault
// capture, the manual report form, support messages and the history of sent
// reports.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::bug_report {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::bug_report
