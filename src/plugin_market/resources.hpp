// Which paths of an installed plugin the agent loads as skills, extensions,
// prompts and themes: the "pi" declaration of its "package.json" (with "!",
// "+" and "-" overrides), or else the conventional folder and the switched-on
// components of matching kinds. Only owned files the projection keeps count,
// so nothing outside the recorded installation, and nothing of a
// switched-off component, is ever selected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

enum class AgentPluginResourceKind { Skills, Extensions, Prompts, Themes };

inline constexpr AgentPluginResourceKind kResourceKinds[] = {
    AgentPluginResourceKind::Skills, AgentPluginResourceKind::Extensions, AgentPluginResourceKind::Prompts,
    AgentPluginResourceKind::Themes};

std::string_view resource_kind_name(AgentPluginResourceKind kind);

Outcome<std::string> normalized_resource_entry(std::string_view entry);

// Relative "/" paths, ascending, once each.
Outcome<std::vector<std::string>> selected_resource_relative_paths(const std::filesystem::path& plugin_dir,
                                                                   const PluginInstallLock& lock,
                                                                   AgentPluginResourceKind kind);

}  // namespace orvane::plugin_market
