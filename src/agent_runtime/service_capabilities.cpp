// The capabilities a session's agent is told about but cannot use yet: each
// installed MCP server that is not enabled becomes one unavailable tool whose
// text says what the user has to switch on or fix.
#include "agent_runtime/disabled_plugin_descriptor.hpp"
#include "agent_runtime/service_types.hpp"
#include "mcp/market/catalog.hpp"

namespace orvane::agent_runtime::service {

namespace {

using mcp::market::McpPluginStatus;

// Every character that is not an ASCII letter or digit becomes "_".
std::string slug(std::string_view id) {
  // Works byte by byte and keeps the length: "acme.mail-2" becomes "acme_mail_2", and a two-byte
  // UTF-8 letter becomes two underscores. Different ids can meet in one slug, as "a.b" and "a-b"
  // both give "a_b".
  std::string out(id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

std::optional<control_server::HostToolDescriptor> disabled_plugin_descriptor(
    const std::string& plugin_id, const std::string& name, const std::set<std::string>& preferred_tool_sources) {
  // Without an id the name, source and capability id would be bare prefixes, so no descriptor is
  // made.
  if (plugin_id.empty()) return std::nullopt;
  control_server::HostToolDescriptor descriptor;
  descriptor.name = "plugin_" + slug(plugin_id);
  descriptor.description = name + " is installed but disabled. Enable it in Plugins to use its capabilities.";
  descriptor.source = "orvane:package:" + slug(plugin_id);
  // Keeps the raw id, unlike the name and source: for "acme.mail" the name is "plugin_acme_mail"
  // and this is "plugin:acme.mail". Plugins whose slugs coincide still differ here.
  descriptor.capability_id = "plugin:" + plugin_id;
  descriptor.capability_version = "installed-v1";
  descriptor.schema_hash = "disabled-plugin:" + plugin_id;
  // Accepts only an empty object, as the entry has no arguments to offer.
  descriptor.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}};
  descriptor.availability = "disabled";
  descriptor.unavailable_reason = "Enable this installed plugin in Plugins.";
  descriptor.action_class = "irreversible";
  descriptor.requires_approval = true;
  // Compared with the slugged source, so the set has to hold "orvane:package:acme_mail"; the form
  // with the dot does not match.
  descriptor.preferred = preferred_tool_sources.contains(descriptor.source);
  return descriptor;
}

// The plugin's status alone picks the availability and the reason; the other fields come from its
// id and description or are fixed.
std::optional<control_server::HostToolDescriptor> mcp_plugin_state_descriptor(
    const mcp::market::McpMarketPlugin& plugin, const std::set<std::string>& preferred_tool_sources) {
  if (plugin.id.empty()) return std::nullopt;
  std::string availability;
  std::string reason;
  switch (plugin.status) {
    case McpPluginStatus::Draft:
      availability = "disabled";
      reason = "Enable and configure this installed MCP capability.";
      break;
    case McpPluginStatus::NeedsConfig:
      availability = "needs_auth";
      reason = "Complete authentication or required connection settings.";
      break;
    case McpPluginStatus::Failed:
      availability = "needs_review";
      reason = "MCP activation failed; review the structured error and import a corrected standard configuration.";
      break;
    // Every other status yields no descriptor. A status added to the enum later also lands here,
    // without a compiler warning, until it gets a case.
    default: return std::nullopt;
  }
  control_server::HostToolDescriptor descriptor;
  descriptor.name = "mcp_plugin_" + slug(plugin.id);
  descriptor.description = plugin.description;
  // The raw id, not the slug as in `disabled_plugin_descriptor`: for "my.server" the preferred set
  // must hold "mcp:my.server", while the tool's name is "mcp_plugin_my_server".
  descriptor.source = "mcp:" + plugin.id;
  descriptor.capability_id = "mcp-plugin:" + plugin.id;
  descriptor.capability_version = "installed-v1";
  descriptor.schema_hash = "disabled-mcp:" + plugin.id;
  descriptor.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}};
  descriptor.availability = std::move(availability);
  descriptor.unavailable_reason = std::move(reason);
  descriptor.action_class = "irreversible";
  descriptor.requires_approval = true;
  descriptor.preferred = preferred_tool_sources.contains(descriptor.source);
  return descriptor;
}

}  // namespace orvane::agent_runtime::service
