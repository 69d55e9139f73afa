#include "contracts/node_output.hpp"

#include <array>
#include <cmath>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

namespace orvane::contracts {

namespace {

constexpr std::array<std::string_view, 3> kStatuses{"Success", "Partial", "Failed"};
constexpr std::array<std::string_view, 3> kSeverities{"Info", "Warning", "Critical"};

template <typename Json>
void write_meta(Json& j, const OutputMeta& m) {
  j = Json::object();
  j["source_node"] = m.source_node;
  j["timestamp"] = format_timestamp(m.timestamp);
  j["processing_time_ms"] = m.processing_time_ms;
  j["llm_calls_count"] = m.llm_calls_count;
  if (std::isfinite(m.rule_hit_rate)) j["rule_hit_rate"] = m.rule_hit_rate;
  else j["rule_hit_rate"] = nullptr;
  j["status"] = m.status;
}

template <typename Json>
void write_review_item(Json& j, const ReviewItem& item) {
  j = Json::object();
  j["id"] = boost::uuids::to_string(item.id);
  j["title"] = item.title;
  j["detail"] = Json(item.detail);
  j["severity"] = item.severity;
}

template <typename Json>
void write_warning(Json& j, const Warning& w) {
  j = Json::object();
  j["code"] = w.code;
  j["message"] = w.message;
}

template <typename Json>
void write_output(Json& j, const NodeOutput& out) {
  j = Json::object();
  j["schema_id"] = out.schema_id;
  j["payload"] = Json(out.payload);
  j["review_items"] = Json::array();
  for (const auto& item : out.review_items) j["review_items"].push_back(item);
  j["warnings"] = Json::array();
  for (const auto& w : out.warnings) j["warnings"].push_back(w);
  j["metadata"] = out.metadata;
}

}  // namespace

std::string format_timestamp(Timestamp time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  auto nanos = clock.subseconds().count();
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0) fraction = fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0) fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

void to_json(nlohmann::json& j, OutputStatus value) { j = kStatuses[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::ordered_json& j, OutputStatus value) { j = kStatuses[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::json& j, ReviewSeverity value) { j = kSeverities[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::ordered_json& j, ReviewSeverity value) { j = kSeverities[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::json& j, const OutputMeta& value) { write_meta(j, value); }
void to_json(nlohmann::ordered_json& j, const OutputMeta& value) { write_meta(j, value); }
void to_json(nlohmann::json& j, const ReviewItem& value) { write_review_item(j, value); }
void to_json(nlohmann::ordered_json& j, const ReviewItem& value) { write_review_item(j, value); }
void to_json(nlohmann::json& j, const Warning& value) { write_warning(j, value); }
void to_json(nlohmann::ordered_json& j, const Warning& value) { write_warning(j, value); }
void to_json(nlohmann::json& j, const NodeOutput& value) { write_output(j, value); }
void to_json(nlohmann::ordered_json& j, const NodeOutput& value) { write_output(j, value); }

}  // namespace orvane::contracts
