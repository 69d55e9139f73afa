// The page's own-key account test and model listing. Errors are answered as
// the error's display text, redacted, as a plain JSON string; a failed chat
// call is a result with ok false, not an error.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::llm_account_test {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::llm_account_test
