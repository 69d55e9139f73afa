// The page's provider commands: the catalog, the own-key accounts, the
// model routes and the provider sign-in (catalog, start, check, logout). Each
// reads its arguments, calls LlmProviderService or ProviderAuthService and
// answers its result; a failure is answered as the error's display text,
// redacted, as a plain JSON string.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::llm_providers {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::llm_providers
