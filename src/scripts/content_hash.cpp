/*
 * Turns a JSON value into compact text and that text into a SHA-256 digest; a value that cannot be
 * serialized yields an error and no hash.
 */
#include "scripts/content_hash.hpp"

#include <nlohmann/json.hpp>

#include "util/sha256.hpp"

namespace orvane::scripts {

Result<std::string> compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

Result<std::string> hash_json(const nlohmann::json& value) {
  auto text = compact_json(value);
  if (!text) return fail(text.error());
  return hash_str(*text);
}

std::string hash_str(std::string_view text) { return util::sha256_hex(text); }

}  // namespace orvane::scripts
