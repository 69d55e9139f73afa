/*
 * Reads the report service's JSON answers into typed records and writes those records back out as
 * JSON for the caller. Both readers parse the text strictly first, then check its shape, and
 * return the first error met. A single response goes through the generic record reader, whereas
 * history items are read member by member.
 */
#include "bug_report/response.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace orvane::bug_report {

// These lists drive the generic reading and writing below, so a member left out is not carried.
BOOST_DESCRIBE_STRUCT(BugReportResponse, (), (id, status, accepted_at))
BOOST_DESCRIBE_STRUCT(BugReportHistoryItem, (), (id, title, source, trigger_kind, status, created_at, updated_at))

namespace {

// Reads the required members before the title, an order the written form does not have.

Result<BugReportHistoryItem> read_item(const nlohmann::json& value) {
  auto reader = util::FieldReader::of(value, "struct BugReportHistoryItem");
  if (!reader) return fail(reader.error());
  BugReportHistoryItem item;
  // The order decides which error is reported: with both id and status missing, the loop stops at
  // id.
  const std::pair<std::string_view, std::string*> required[] = {
      {"id", &item.id},         {"source", &item.source},         {"trigger_kind", &item.trigger_kind},
      {"status", &item.status}, {"created_at", &item.created_at}, {"updated_at", &item.updated_at}};
  for (auto [key, field] : required) {
    auto text = reader->required<std::string>(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto title = reader->optional<std::string>("title");
  if (!title) return fail(title.error());
  item.title = std::move(*title);
  return item;
}

}  // namespace

Result<BugReportResponse> read_bug_report_response(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return fail(value.error());
  return util::read_record<BugReportResponse>(*value, {.expected = "struct BugReportResponse", .keys = util::JsonKeys::Snake});
}

Result<std::vector<BugReportHistoryItem>> read_bug_report_history(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return fail(value.error());
  auto reader = util::FieldReader::of(*value, "struct BugReportHistoryResponse");
  if (!reader) return fail(reader.error());
  // Taken as raw JSON so that each element can go through read_item.
  auto items = reader->required<nlohmann::json>("items");
  if (!items) return fail(items.error());
  if (!items->is_array()) return fail(OrvaneError::serialization("invalid type: expected a sequence"));
  std::vector<BugReportHistoryItem> out;
  for (const auto& entry : *items) {
    auto item = read_item(entry);
    // One malformed item fails the whole history instead of being skipped; an empty array gives an
    // empty list.
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// ordered_json keeps members in the order they were inserted, where plain json would sort them by
// name.
nlohmann::ordered_json to_answer(const BugReportResponse& response) {
  return util::record_json(response, util::JsonKeys::Snake);
}

nlohmann::ordered_json to_answer(const BugReportHistoryItem& item) { return util::record_json(item, util::JsonKeys::Snake); }

}  // namespace orvane::bug_report
