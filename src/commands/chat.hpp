// The page's chat store commands: the six session commands, history loading
// and message ratings, with the fault functions that turn a store error into
// the page's ClientFaultV1 (code and operation only; the error's own text
// stays in the log). The owner is the settings' user_id at the time of the
// call, or none when nobody is signed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/fwd.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::commands::chat {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

inline constexpr std::uint32_t kPageHistoryLimit = 200;

std::span<const ipc::CommandEntry> entries();

// "OVX-STORAGE-4102", source kind = the error's category, phase "command".
ClientFaultV1 chat_read_fault(OrvaneError error, std::string_view operation);
// "OVX-STORAGE-4103", likewise; a validation error (refused input) is
// "OVX-FILE-4003" with the source kind "validation".
ClientFaultV1 chat_write_fault(OrvaneError error, std::string_view operation);

// Sets ("up"/"down", trimmed) or clears (absent or blank) the rating of one of
// the owner's assistant messages, then writes the audit entry.
runtime::Task<Result<void>> chat_set_message_feedback_impl(storage::StorageEngine& storage,
                                                           std::optional<std::string> owner, std::string message_id,
                                                           std::optional<std::string> rating);

}  // namespace orvane::commands::chat
