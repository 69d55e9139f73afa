// Canonical JSON and the schema hash that pins a capability's input and output
// schemas. Every JSON text the tool capability model stores is written by the
// shared compact writer of util/compact_json.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/compact_json.hpp"
#include "util/json_equal.hpp"

namespace orvane::tools::capability {

using Json = nlohmann::json;

// A copy with every object's members in ascending key byte order.
Json canonicalize_json(const Json& value);

// SHA-256 in lower-case hex over the compact text of
// {"input": input, "output": output or null}.
std::string canonical_schema_hash(const Json& input, const std::optional<Json>& output);

using util::append_compact_json;
using util::append_json_float;
using util::append_json_string;
using util::compact_json;
using util::json_equal;

}  // namespace orvane::tools::capability
