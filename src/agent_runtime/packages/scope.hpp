// Where an agent package is installed: the user's agent folder or the
// project's. Written and read as "user" or "project".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::agent_runtime::packages {

enum class PackageScope : std::uint8_t { User, Project };

std::string_view scope_name(PackageScope scope);
void to_json(nlohmann::ordered_json& j, PackageScope scope);
// A JSON string "user" or "project"; any other text names the two variants.
Result<PackageScope> read_scope(const nlohmann::json& value);
Result<void> read_json(const nlohmann::json& value, PackageScope& out);  // read_scope, for record readers

}  // namespace orvane::agent_runtime::packages
