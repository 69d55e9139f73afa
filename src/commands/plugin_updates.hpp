// The two document component updates ("doc-ai" and "doc-ai-ocr"): the
// update result, or the failure's display text as a plain string.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::plugin_updates {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::plugin_updates
