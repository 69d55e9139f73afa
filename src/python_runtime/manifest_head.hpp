// The members a signed runtime or component manifest record opens with (its
// version, the oldest app that takes it, its platforms), and the reader of a
// JSON object of records. Each caller reads the platforms with its own reader.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::python_runtime {

struct ManifestHead {
  std::string version;
  std::string min_app_version;
  nlohmann::json platforms;
};

// Skips unknown members; `expected` names the record in the errors, e.g.
// "struct ComponentEntry".
Result<ManifestHead> read_manifest_head(const nlohmann::json& value, std::string_view expected);

// The members of an object, each read by `read`.
template <typename T, typename F>
Result<std::map<std::string, T>> read_map(const nlohmann::json& value, F read) {
  if (!value.is_object()) return fail(OrvaneError::serialization("invalid type, expected a map"));
  std::map<std::string, T> out;
  for (const auto& [key, item] : value.items()) {
    T record;
    if (auto got = read(item, record); !got) return fail(got.error());
    out[key] = std::move(record);
  }
  return out;
}

}  // namespace orvane::python_runtime
