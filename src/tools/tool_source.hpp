// Where a registered tool comes from: an MCP server or a custom tag. Sources
// are compared, hidden, published and removed only through their tag, so an
// Mcp source and a Custom source holding the same "mcp:" text are alike.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace orvane::tools {

class ToolSource {
 public:
  struct Mcp {
    std::string server_name;
  };
  struct Custom {
    std::string tag;
  };

  static ToolSource mcp(std::string server_name) { return ToolSource(Mcp{std::move(server_name)}); }
  static ToolSource from(std::string_view tag) { return ToolSource(Custom{std::string(tag)}); }

  std::string tag() const;
  bool matches_tag(std::string_view tag) const { return this->tag() == tag; }
  bool is_mcp() const { return std::holds_alternative<Mcp>(value_); }

 private:
  explicit ToolSource(std::variant<Mcp, Custom> value) : value_(std::move(value)) {}
  std::variant<Mcp, Custom> value_;
};

}  // namespace orvane::tools
