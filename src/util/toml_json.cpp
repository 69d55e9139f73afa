/*
 * Converts a TOML tree to JSON by recursion, tables and arrays first, then scalars by node type.
 */
#include "util/toml_json.hpp"

#include <cmath>
#include <sstream>

namespace orvane::util {

nlohmann::json toml_to_json(const toml::node& node) {
  using nlohmann::json;
  if (auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  if (auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& value : *array) out.push_back(toml_to_json(value));
    return out;
  }
  switch (node.type()) {
    case toml::node_type::string: return *node.value<std::string>();
    case toml::node_type::integer: return *node.value<std::int64_t>();
    case toml::node_type::floating_point: {
      const double value = *node.value<double>();
      // JSON has no notation for NaN or infinity, so these become null.
      return std::isfinite(value) ? json(value) : json(nullptr);
    }
    case toml::node_type::boolean: return *node.value<bool>();
    default: {
      std::ostringstream out;
      // Dates and times have no JSON type; visit passes the concrete node, whose stream operator
      // prints its TOML text.
      node.visit([&](const auto& v) { out << v; });
      return out.str();
    }
  }
}

}  // namespace orvane::util
