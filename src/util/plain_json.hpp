// A record written in a fixed member order, as the generic JSON value that
// tool handlers answer with. Text that is not UTF-8 cannot be written: that
// is a serialization error carrying the writer's message.
#pragma once

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"

namespace orvane::util {

inline Result<nlohmann::json> plain_json(const nlohmann::ordered_json& record) {
  try {
    return nlohmann::json::parse(record.dump());
  } catch (const std::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

}  // namespace orvane::util
