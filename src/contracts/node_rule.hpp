// The rule engine's records: one rule of a user node's rule document and the
// input of a node run. The engine reads only a rule's id, conditions and
// action payload, and only the input's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace orvane::contracts {

struct NodeRule {
  std::string id;
  std::string node_category;
  std::string rule_type;
  std::string name;
  nlohmann::json match_conditions;
  nlohmann::json action_payload;
  std::optional<nlohmann::json> references;
  std::uint64_t hit_count = 0;
  std::int32_t priority = 100;
  bool confirmed_by_user = false;
  bool active = true;
};

struct NodeInput {
  std::string node_id;
  std::string node_type;
  util::TimePoint timestamp;
  nlohmann::json payload;
};

}  // namespace orvane::contracts
