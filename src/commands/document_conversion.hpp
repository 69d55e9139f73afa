// The page's document conversion: `document_convert` converts one file inside
// an added local project and answers the result record, or the display text
// of the error that stopped it.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::document_conversion {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::document_conversion
