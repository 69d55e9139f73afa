// What the vendor cloud answers to bug reports and support messages: the
// receipt, and the listing of the reports this installation sent. Read
// strictly (required keys, text values, unknown keys ignored) and written to
// the page with their keys in declared order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"

namespace orvane::bug_report {

struct BugReportResponse {
  std::string id;
  std::string status;
  std::string accepted_at;
};

struct BugReportHistoryItem {
  std::string id;
  std::optional<std::string> title;
  std::string source;
  std::string trigger_kind;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

// Serialization errors with the JSON reader's texts.
Result<BugReportResponse> read_bug_report_response(std::string_view body);
// The `items` of the history answer.
Result<std::vector<BugReportHistoryItem>> read_bug_report_history(std::string_view body);

nlohmann::ordered_json to_answer(const BugReportResponse& response);
nlohmann::ordered_json to_answer(const BugReportHistoryItem& item);

}  // namespace orvane::bug_report
