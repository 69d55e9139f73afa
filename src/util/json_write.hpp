// Members of a written record: an absent value as null, a list as an array
// of its items.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::util {

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json list_json(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace orvane::util
