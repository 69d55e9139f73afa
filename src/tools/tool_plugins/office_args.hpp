// What lies between an Office tool's registration and its run: the
// parameter schemas, the reading of required texts, the officecli argument
// vector (from "argv" or a split command text) and the check of a batch
// edit's operations. Every failure is invalidInput with a stable code.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::tools::tool_plugins {

// The schema for a short name; the path-only schema for any other name.
nlohmann::json office_tool_schema(std::string_view short_name);

// The trimmed string member, or "缺少 <key>".
Result<std::string> required_string(const nlohmann::json& arguments, std::string_view key);

Result<std::vector<std::string>> officecli_args(const nlohmann::json& arguments);
Result<std::vector<std::string>> parse_officecli_command(std::string_view command);
Result<std::vector<std::string>> normalize_officecli_args(std::vector<std::string> args);

Result<void> validate_office_operations(const nlohmann::json::array_t& operations);
std::uint64_t serialized_depth(const nlohmann::json& value, std::uint64_t depth);

}  // namespace orvane::tools::tool_plugins
