// How a JSON value that did not fit is named in a reader's error: null,
// boolean `true`, integer `5`, floating point `2.5`, string "x", sequence, map.
// Shared by the strict readers so their messages agree.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace orvane::util {

std::string describe_value(const nlohmann::json& value);

}  // namespace orvane::util
