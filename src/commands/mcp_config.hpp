// The MCP configuration import and export commands of the page: prepare a
// preview of a .mcp.json document, discard or apply it, and write
// configurations as a document. Each reads its arguments and calls the import
// service of src/mcp/import/ or the document writer; prepare and apply answer
// a failure as the McpFailureV1 record, export as the error's display text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::mcp_config {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::mcp_config
