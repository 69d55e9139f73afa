// The shape of a node's output and its hash: values are replaced by their
// type names ("null", "bool", "i64", "f64", "string"), arrays by the shape of
// their first element, objects keep their keys. Equal shapes hash alike
// whatever the values; the promoter compares these hashes for stability.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvane::registry::schema_hasher {

nlohmann::json extract_schema(const nlohmann::json& value);
std::string compute_schema_hash(const nlohmann::json& value);

}  // namespace orvane::registry::schema_hasher
