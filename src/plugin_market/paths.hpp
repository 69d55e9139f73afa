// The path rules every outside path of the plugin market passes before it is
// joined to a folder: relative paths, plugin folder names and resource globs.
#pragma once

#include <string>
#include <string_view>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

// Where a plugin folder keeps its agent manifest.
inline constexpr std::string_view kAgentManifest = ".claude-plugin/plugin.json";

// The text trimmed of Unicode white space and of leading "./", unchanged
// otherwise; refused when empty, absolute or holding "..", a leading "." or a
// root component. "\" is an ordinary character here. Messages carry the text
// as given.
Outcome<std::string> safe_relative_path(std::string_view text);

// The text with every "\" made "/".
std::string slashed(std::string_view text);

// The same rules for a path from an archive, a manifest or a marketplace:
// every "\" becomes "/" first, and the judged text is the one returned.
// Messages still carry the caller's text.
Outcome<std::string> safe_slashed_path(std::string_view text);

// One plain component that does not begin with ".".
Outcome<std::string> safe_plugin_directory_name(std::string_view name);

// "**" any run of bytes, "*" any run without "/", "?" one byte but "/".
// Bounded time: a dynamic programme over pattern and path positions.
bool glob_matches(std::string_view pattern, std::string_view path);

}  // namespace orvane::plugin_market
