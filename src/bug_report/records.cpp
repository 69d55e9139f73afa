/*
 * Gives the recorder's entries their JSON forms by passing each described struct to the shared
 * record writer with snake-case keys; nlohmann picks up the overloads through argument-dependent
 * lookup.
 */
#include "bug_report/records.hpp"
#include "util/json_record.hpp"

namespace orvane::bug_report {

// A new struct member must be listed here too, or Boost.Describe does not see it.
BOOST_DESCRIBE_STRUCT(DiagnosticLogEntry, (),
                      (timestamp, schema_version, service, event_id, level, target, message, fields))
BOOST_DESCRIBE_STRUCT(ApiResultEntry, (), (timestamp, method, endpoint, ok, status_code, latency_ms, error))
BOOST_DESCRIBE_STRUCT(ErrorContext, (), (message, details))

void to_json(nlohmann::json& out, const DiagnosticLogEntry& entry) {
  util::write_record(out, entry, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const ApiResultEntry& entry) {
  util::write_record(out, entry, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const ErrorContext& context) {
  util::write_record(out, context, util::JsonKeys::Snake);
}

}  // namespace orvane::bug_report
