// The secret-field screen of the agent channel: a frame (in either direction)
// whose top-level member name, reduced to its ASCII letters and digits in
// lower case, is one of twelve secret words is refused. Only top-level names
// count; nested members and values are not inspected.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "contracts/error.hpp"

namespace orvane::agent_runtime::bridge {

// True when `name` normalises to one of the refused words.
bool is_secret_field_name(std::string_view name);

// SecurityViolation "host bridge protocol envelope contains forbidden secret
// field: <name>" for the first refused name in key order.
Result<void> reject_secret_fields(const nlohmann::json& value);

}  // namespace orvane::agent_runtime::bridge
