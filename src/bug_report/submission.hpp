// Assembling and uploading a bug report. One operation serves automatic and
// manual reports: it snapshots the reporter's rings and the settings, runs the
// connectivity check for manual reports, writes one JSON body (sorted keys at
// every depth, absent values null) and POSTs it to "/bug-reports" of the
// cloud base URL. Automatic reports are minimised: no connectivity check, no
// settings, no e-mail, a pseudonymous installation id, only structured-fault
// log entries. Nothing is stored or retried; a failed report is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bug_report/manual_context.hpp"
#include "bug_report/records.hpp"
#include "bug_report/reporter.hpp"
#include "bug_report/response.hpp"
#include "bug_report/snapshots.hpp"
#include "config/fwd.hpp"
#include "contracts/error.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace orvane::bug_report {

struct BugReportDraft {
  std::string trigger_kind;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> current_page;
  std::optional<std::string> locale;
  std::optional<ErrorContext> error_context;
  std::optional<BugReportContextSnapshot> selected_context;
  bool manual = false;
};

inline constexpr auto kConnectivityTimeout = std::chrono::seconds(8);
inline constexpr auto kUploadTimeout = std::chrono::seconds(20);

runtime::Task<Result<BugReportResponse>> submit_bug_report(BugReportDraft draft, std::shared_ptr<BugReporter> reporter,
                                                           std::shared_ptr<config::ConfigService> cfg);

// Runs the submission as a detached task and drops its outcome.
void spawn_auto_bug_report(runtime::Runtime& runtime, std::shared_ptr<BugReporter> reporter,
                           std::shared_ptr<config::ConfigService> cfg, BugReportDraft draft);

// What the reporter calls for a back-end fault that qualifies for a report.
AutoReportHandoff auto_report_handoff(runtime::Runtime& runtime, std::shared_ptr<config::ConfigService> cfg);

// GET "/healthz" and "/version", then "/me" with the bearer token when the
// settings hold one that may be sent; one after the other, 8 s each.
runtime::Task<std::vector<ConnectivityCheckEntry>> run_connectivity_checks(config::settings::AppSettings settings);
runtime::Task<ConnectivityCheckEntry> run_connectivity_check(http::Client& client, std::string url);
runtime::Task<ConnectivityCheckEntry> run_connectivity_check_with_auth(http::Client& client, std::string url,
                                                                       std::string token);
runtime::Task<ConnectivityCheckEntry> run_connectivity_check_inner(http::Client& client, std::string url,
                                                                   std::optional<std::string> token);

// POSTs the body; the answer when its status is 2xx, else a CloudApi error.
runtime::Task<Result<http::Response>> send_bug_report_request(config::settings::AppSettings settings,
                                                              nlohmann::json body);

// "503 Service Unavailable": the status and its standard reason phrase.
std::string http_status_text(int status);

// "system:" or "auto:" with the first 24 hex digits of the install id's SHA-256.
std::string pseudonymous_install_id(std::string_view prefix, std::string_view install_id);

}  // namespace orvane::bug_report
