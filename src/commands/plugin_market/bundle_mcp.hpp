// One MCP server that an installed plugin bundle declares, as the plugin
// market hands it to the MCP bindings: what the market concluded about it,
// who owns it, and how it is launched or reached.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::commands::plugin_market {

struct BundleMcpResolution {
  enum class Kind { Ready, MissingInputs, ManagedBrowser, Unavailable };
  Kind kind = Kind::Ready;
  std::vector<std::string> missing_inputs;  // MissingInputs
  std::string message;                      // Unavailable: why
};

enum class BundleMcpAuthKind { None, ApiKey, OAuth };

struct BundleMcpServerSpec {
  BundleMcpResolution resolution;
  std::string owner_plugin_id;
  std::string declared_name;
  std::string server_id;  // "bundle-" + the market's digest
  std::vector<std::string> args;
  std::optional<std::string> command;
  std::optional<std::string> remote_url;
  std::optional<std::string> bearer_token;
  std::map<std::string, std::string> env;  // ordered by name
  bool remote = false;                     // streamable HTTP
  BundleMcpAuthKind auth = BundleMcpAuthKind::None;
};

}  // namespace orvane::commands::plugin_market
