// Content hashes of user-node values: SHA-256 in lower-case hex of the
// compact JSON text (no blanks, object keys in ascending byte order, only the
// quote, the backslash and control characters escaped), so equal values hash
// equally whatever order their keys arrived in.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"

namespace orvane::scripts {

// Fails with a serialization error on text that is not UTF-8.
Result<std::string> compact_json(const nlohmann::json& value);
Result<std::string> hash_json(const nlohmann::json& value);
std::string hash_str(std::string_view text);

}  // namespace orvane::scripts
