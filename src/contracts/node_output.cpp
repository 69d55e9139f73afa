/*
 * Writes node output records as JSON for both the sorted and the insertion-ordered JSON type.
 * Enumerations go through name tables, most records through the shared record writer, and review
 * items through a hand-written template. Writing a NodeOutput reaches its nested records through
 * the overloads here, which is why each type has one for either JSON type.
 */
#include "contracts/node_output.hpp"

#include <array>

#include <boost/uuid/uuid_io.hpp>

#include "util/json_record.hpp"
#include "util/time.hpp"

namespace orvane::contracts {

namespace {

// Indexed by the enumerator's value without a check, so the table and the enumeration must keep
// the same order.
constexpr std::array<std::string_view, 3> kStatuses{"Success", "Partial", "Failed"};
constexpr std::array<std::string_view, 3> kSeverities{"Info", "Warning", "Critical"};

// The UUID is written as text, which the described writer does not do.
template <typename Json>
void write_review_item(Json& j, const ReviewItem& item) {
  // Starts from an empty object, discarding whatever j held. With an ordered_json the assignments
  // below then fix the key order.
  j = Json::object();
  j["id"] = boost::uuids::to_string(item.id);
  j["title"] = item.title;
  // The detail is stored as a sorted nlohmann::json, so the explicit conversion is needed for the
  // ordered type; keys inside it stay in sorted order.
  j["detail"] = Json(item.detail);
  j["severity"] = item.severity;
}

}  // namespace

// Describes the members by name for compile-time reflection. A field added to the struct must be
// added here too, or code that works from the description will not see it.
BOOST_DESCRIBE_STRUCT(OutputMeta, (), (source_node, timestamp, processing_time_ms, llm_calls_count, rule_hit_rate, status))
BOOST_DESCRIBE_STRUCT(Warning, (), (code, message))
BOOST_DESCRIBE_STRUCT(NodeOutput, (), (schema_id, payload, review_items, warnings, metadata))

std::string format_timestamp(Timestamp time) { return util::to_rfc3339(time); }

void to_json(nlohmann::json& j, OutputStatus value) { j = kStatuses[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::ordered_json& j, OutputStatus value) { j = kStatuses[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::json& j, ReviewSeverity value) { j = kSeverities[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::ordered_json& j, ReviewSeverity value) { j = kSeverities[static_cast<std::size_t>(value)]; }
void to_json(nlohmann::json& j, const OutputMeta& value) { util::write_record(j, value, util::JsonKeys::Snake); }
void to_json(nlohmann::ordered_json& j, const OutputMeta& value) { util::write_record(j, value, util::JsonKeys::Snake); }
void to_json(nlohmann::json& j, const ReviewItem& value) { write_review_item(j, value); }
void to_json(nlohmann::ordered_json& j, const ReviewItem& value) { write_review_item(j, value); }
void to_json(nlohmann::json& j, const Warning& value) { util::write_record(j, value, util::JsonKeys::Snake); }
void to_json(nlohmann::ordered_json& j, const Warning& value) { util::write_record(j, value, util::JsonKeys::Snake); }
void to_json(nlohmann::json& j, const NodeOutput& value) { util::write_record(j, value, util::JsonKeys::Snake); }
void to_json(nlohmann::ordered_json& j, const NodeOutput& value) { util::write_record(j, value, util::JsonKeys::Snake); }

}  // namespace orvane::contracts
