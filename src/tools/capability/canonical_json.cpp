#include "tools/capability/canonical_json.hpp"

#include <nlohmann/json.hpp>

#include "util/sha256.hpp"

namespace orvane::tools::capability {

Json canonicalize_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(canonicalize_json(item));
    return out;
  }
  if (value.is_object()) {
    // The object model already orders keys by their bytes; rebuilding keeps
    // that true whatever map implementation sits underneath.
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = canonicalize_json(item);
    return out;
  }
  return value;
}

std::string canonical_schema_hash(const Json& input, const std::optional<Json>& output) {
  Json wrapper = Json::object();
  wrapper["input"] = input;
  wrapper["output"] = output ? *output : Json(nullptr);
  return util::sha256_hex(compact_json(canonicalize_json(wrapper)));
}

}  // namespace orvane::tools::capability
