// The true-source commands of the page: a message's citation bundle, feedback
// on a claim and the re-check of a local reference. Every failure is the
// client fault of the command's operation, by the standard per-variant table.
#pragma once

#include <span>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::true_sources {

std::span<const ipc::CommandEntry> entries();

contracts::desktop_fault::ClientFaultV1 fault(OrvaneError error, std::string_view operation);

}  // namespace orvane::commands::true_sources
