// LLM-safe function names for tools. A name made only of ASCII letters,
// digits, '_' and '-' is its own alias; any other name becomes its bytes with
// every other byte replaced by '_', then "__" and the FNV-1a 64 hash of the
// name in 16 hex digits. A taken candidate gets "__<hash>_2", "_3", ...
// The alias map lets every safe name claim itself first and then hands out
// the other aliases in byte order of the names, so no alias ever equals the
// name of another tool and a wire name always reaches the tool it was
// given for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace orvane::tools::registry {

using AliasMap = std::unordered_map<std::string, std::string>;  // alias → internal name

bool is_llm_safe_name(std::string_view name);
std::string llm_function_name_for_tool(std::string_view name, std::unordered_set<std::string>& taken);
// The alias with nothing taken: no collision suffix.
std::string llm_alias_for_internal_id(std::string_view name);
AliasMap llm_tool_name_map(std::span<const std::string> names);
// The alias each name gets in llm_tool_name_map (internal name → alias).
std::unordered_map<std::string, std::string> llm_aliases_by_name(std::span<const std::string> names);

// A tool named `requested` wins; then an alias; else `requested` unchanged.
template <typename ToolMap>
std::string resolve_tool_name(const std::string& requested, const ToolMap& tools, const AliasMap& aliases) {
  if (tools.contains(requested)) return requested;
  if (auto it = aliases.find(requested); it != aliases.end()) return it->second;
  return requested;
}

}  // namespace orvane::tools::registry
