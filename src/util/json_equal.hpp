// JSON equality where numbers keep their kind: an integer and a floating-point
// number are never equal (1 differs from 1.0), unlike the JSON library's own
// comparison. Integers compare by value whether stored signed or unsigned.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace orvane::util {

bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace orvane::util
