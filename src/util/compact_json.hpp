// The one compact JSON writer: no whitespace, object members in ascending
// byte order of their keys (the order of the JSON model), integers in plain
// decimal, floats in the shortest round-trip digits with a fixed layout
// (3.0, 1500.0, 0.001234, 1e16, 1.234e33, 1e-7; zero as 0.0). Strings escape
// only '"', '\\' and bytes below 0x20; everything else is raw UTF-8. Stored
// records, schema hashes and document hashes are taken over this text, so
// its bytes are a contract.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::util {

void append_compact_json(std::string& out, const nlohmann::json& value);
std::string compact_json(const nlohmann::json& value);
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, double value);

}  // namespace orvane::util
