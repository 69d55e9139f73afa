// The page's provider commands: the catalog, the own-key accounts and the
// model routes. Each reads its arguments, calls LlmProviderService and answers
// its result; a failure is answered as the error's display text, redacted, as
// a plain JSON string.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::llm_providers {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::llm_providers
