// TOML values as JSON: strings, integers, booleans, arrays and tables map
// one to one; a float becomes a JSON number (null when not finite); dates
// and times become the text of their TOML form.
#pragma once

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace orvane::util {

nlohmann::json toml_to_json(const toml::node& node);

}  // namespace orvane::util
