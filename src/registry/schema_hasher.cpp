#include "registry/schema_hasher.hpp"

#include "util/sha256.hpp"

namespace orvane::registry::schema_hasher {

using nlohmann::json;

json extract_schema(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float: return "f64";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "i64";
    case json::value_t::string: return "string";
    case json::value_t::array: {
      json out = json::array();
      if (!value.empty()) out.push_back(extract_schema(value.front()));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = extract_schema(*it);
      return out;
    }
    default: return "null";
  }
}

std::string compute_schema_hash(const json& value) {
  // Shapes hold only keys of the value and type names, so the text is valid
  // UTF-8 whenever the value was; a bad key is replaced rather than thrown.
  return util::sha256_hex(extract_schema(value).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace orvane::registry::schema_hasher
