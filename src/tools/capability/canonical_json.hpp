// Canonical JSON and the schema hash that pins a capability's input and output
// schemas. The compact writer here is the one used for every JSON text the
// tool capability model stores: no whitespace, object members in ascending
// byte order of their keys, floats in the shortest round-trip digits with a
// fixed layout (3.0, 1e16, 1.5e-7), integers and floats kept apart. Strings
// escape only '"', '\\' and bytes below 0x20; everything else is raw UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::tools::capability {

using Json = nlohmann::json;

// A copy with every object's members in ascending key byte order.
Json canonicalize_json(const Json& value);

// SHA-256 in lower-case hex over the compact text of
// {"input": input, "output": output or null}.
std::string canonical_schema_hash(const Json& input, const std::optional<Json>& output);

void append_compact_json(std::string& out, const Json& value);
std::string compact_json(const Json& value);
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, double value);

// Structural equality that keeps the kind of a number: 1 and 1.0 differ,
// while integers compare by value whether read as signed or unsigned.
bool json_equal(const Json& a, const Json& b);

}  // namespace orvane::tools::capability
