/*
 * Gives a source's text tag: an Mcp server "files" becomes "mcp:files", while a Custom tag is
 * returned unchanged.
 */
#include "tools/tool_source.hpp"

namespace orvane::tools {

std::string ToolSource::tag() const {
  if (const auto* mcp = std::get_if<Mcp>(&value_)) return "mcp:" + mcp->server_name;
  return std::get<Custom>(value_).tag;
}

}  // namespace orvane::tools
