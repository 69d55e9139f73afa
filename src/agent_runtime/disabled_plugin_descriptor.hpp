// The tool the agent is shown for an installed plugin bundle that is switched
// off: unavailable, with the text that tells the user where to enable it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "agent_runtime/control_protocol.hpp"

namespace orvane::agent_runtime::service {

std::optional<control_server::HostToolDescriptor> disabled_plugin_descriptor(
    const std::string& plugin_id, const std::string& name, const std::set<std::string>& preferred_tool_sources);

}  // namespace orvane::agent_runtime::service
