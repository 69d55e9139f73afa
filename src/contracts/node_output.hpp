// The result of one node processing step as the page reads it. These records
// are only ever written: every key is always present, in the declared order
// (kept when written into an ordered_json), timestamps are RFC 3339 UTC text
// and a non-finite rule hit rate becomes null.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

namespace orvane::contracts {

enum class OutputStatus : std::uint8_t { Success, Partial, Failed };
enum class ReviewSeverity : std::uint8_t { Info, Warning, Critical };

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct OutputMeta {
  std::string source_node;
  Timestamp timestamp;
  std::uint64_t processing_time_ms = 0;
  std::uint32_t llm_calls_count = 0;
  double rule_hit_rate = 0.0;
  OutputStatus status = OutputStatus::Success;
};

struct ReviewItem {
  boost::uuids::uuid id{};
  std::string title;
  nlohmann::json detail;
  ReviewSeverity severity = ReviewSeverity::Info;
};

struct Warning {
  std::string code;
  std::string message;
};

struct NodeOutput {
  std::string schema_id;
  nlohmann::json payload;
  std::vector<ReviewItem> review_items;
  std::vector<Warning> warnings;
  OutputMeta metadata;
};

// RFC 3339 in UTC ending in "Z", with 0, 3, 6 or 9 fractional digits: as few
// as the value needs.
std::string format_timestamp(Timestamp time);

void to_json(nlohmann::json& j, OutputStatus value);
void to_json(nlohmann::ordered_json& j, OutputStatus value);
void to_json(nlohmann::json& j, ReviewSeverity value);
void to_json(nlohmann::ordered_json& j, ReviewSeverity value);
void to_json(nlohmann::json& j, const OutputMeta& value);
void to_json(nlohmann::ordered_json& j, const OutputMeta& value);
void to_json(nlohmann::json& j, const ReviewItem& value);
void to_json(nlohmann::ordered_json& j, const ReviewItem& value);
void to_json(nlohmann::json& j, const Warning& value);
void to_json(nlohmann::ordered_json& j, const Warning& value);
void to_json(nlohmann::json& j, const NodeOutput& value);
void to_json(nlohmann::ordered_json& j, const NodeOutput& value);

}  // namespace orvane::contracts
