// The memory commands of the page: entries, journey, settings, backups,
// Hermes files, chat history search, candidate review, review runs and the
// profile registry. Each finds the caller scope first (the signed-in account
// and its active profile, overriding whatever scope the page names) and
// answers a failure with the fault "OVX-CORE-9001" of its operation; the
// failure's own text never reaches the page.
#pragma once

#include <span>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"
#include "memory/profiles.hpp"

namespace orvane::commands::memory {

// The caller scope and the profile registry live with the memory store, where
// start-up and the skill commands reach them too.
using orvane::memory::account_id;
using orvane::memory::active_memory_profile;
using orvane::memory::MemoryProfile;
using orvane::memory::write_transaction;

std::span<const ipc::CommandEntry> entries();

// The message wrapped as Other: code "OVX-CORE-9001", source kind "other".
contracts::desktop_fault::ClientFaultV1 memory_command_fault(std::string message, std::string_view operation);

}  // namespace orvane::commands::memory
