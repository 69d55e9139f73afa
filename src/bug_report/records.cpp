#include "bug_report/records.hpp"
#include "util/json_record.hpp"

#include <ctime>

#include <fmt/format.h>

namespace orvane::bug_report {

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

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  auto secs = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos % 1'000'000 == 0 && nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0) out += fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0) out += fmt::format(".{:09}", nanos);
  out += "+00:00";
  return out;
}

}  // namespace orvane::bug_report
