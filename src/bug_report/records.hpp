// What the bug reporter records: log entries, cloud API results and the fault a
// report is about, with their JSON forms (members in ascending name order,
// absent values as null). Every text in them has been sanitised before the
// record is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::bug_report {

inline constexpr std::string_view kSchemaVersion = "orvane.diagnostics.v1";
inline constexpr std::string_view kService = "desktop";

struct DiagnosticLogEntry {
  std::string timestamp;
  std::string schema_version;
  std::string service;
  std::string event_id;
  std::string level;
  std::string target;
  std::string message;
  nlohmann::json fields;
};

struct ApiResultEntry {
  std::string timestamp;
  std::string method;
  std::string endpoint;
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};

struct ErrorContext {
  std::string message;
  nlohmann::json details;  // null when absent
};

void to_json(nlohmann::json& out, const DiagnosticLogEntry& entry);
void to_json(nlohmann::json& out, const ApiResultEntry& entry);
void to_json(nlohmann::json& out, const ErrorContext& context);

}  // namespace orvane::bug_report
