// What the page's bug report and support commands do: front-end fault
// capture (which may start an automatic report in the background), the manual
// report form, support messages and the history of sent reports. Every field
// the page sends that ends up in a report is normalised against a fixed
// vocabulary or a strict form first; free texts the page sends alongside are
// accepted and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bug_report/manual_context.hpp"
#include "bug_report/response.hpp"
#include "bug_report/submission.hpp"
#include "config/fwd.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::bug_report {

struct FrontendErrorReportRequest {
  std::string current_page;
  std::string message;
  std::optional<std::string> stack, trace_id, event_type, error_name, filename;
  std::optional<std::uint32_t> lineno, colno;
  std::optional<std::string> url, user_agent, phase;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> component_stack, incident_id, error_code, operation, source_kind;
};

struct PreparedFrontendFaultReport {
  std::string event_type;
  std::string error_code;
  std::string incident_id;
  std::string operation;
  std::string source_kind;
  std::optional<std::string> trace_id;
  std::string phase;
  std::optional<std::uint64_t> elapsed_ms;
  std::string slot_key;
  std::string current_page;
};

struct ManualBugReportRequest {
  std::string title;
  std::string description;
  std::string current_page;
  std::optional<std::string> locale;
  std::optional<BugReportContextSelection> context;
  std::optional<std::string> report_kind;
  std::optional<std::string> incident_id, error_code, operation, source_kind;
};

struct SupportMessageRequest {
  std::string title;
  std::string description;
  std::string current_page;
  std::optional<std::string> locale;
};

// Readers of the `req` argument; the error is the reader's text.
std::expected<FrontendErrorReportRequest, std::string> read_frontend_error_report(const nlohmann::json& value);
std::expected<ManualBugReportRequest, std::string> read_manual_bug_report(const nlohmann::json& value);
std::expected<SupportMessageRequest, std::string> read_support_message(const nlohmann::json& value);

// "OVX-" + 2 to 16 capital letters + "-" + four digits.
bool is_well_formed_desktop_error_code(std::string_view code);
std::optional<std::string> safe_frontend_source_kind(std::string_view kind);
bool is_allowed_frontend_operation(std::string_view operation);

// Nothing when the code is not one reported automatically.
std::optional<PreparedFrontendFaultReport> prepare_frontend_fault_report(const FrontendErrorReportRequest& req,
                                                                         std::string_view app_version);
// The structured fault object of an automatic report from the page.
nlohmann::json frontend_fault_details(const PreparedFrontendFaultReport& report, std::string_view app_version);
BugReportDraft frontend_fault_draft(const PreparedFrontendFaultReport& report,
                                                        std::string_view app_version);

BugReportDraft prepare_manual_bug_report_draft(
    ManualBugReportRequest req, bool system_report,
    std::optional<BugReportContextSnapshot> context);

// The sanitised page path as reports store it, at most this many characters.
inline constexpr std::size_t kCurrentPageChars = 2048;
std::string safe_current_page(std::string_view page);

// The support mailbox every support message is addressed to.
inline constexpr std::string_view kSupportRecipient = "support@orvanix.com";

// Starts an automatic report when the fault's code is one reported
// automatically and its slot is still free.
void capture_frontend_fault(runtime::Runtime& runtime, std::shared_ptr<BugReporter> reporter,
                            std::shared_ptr<config::ConfigService> cfg, const FrontendErrorReportRequest& req);
// The selected context (read from `pool` for the owner) goes with the draft.
runtime::Task<Result<BugReportResponse>> submit_manual_bug_report(std::shared_ptr<config::ConfigService> cfg,
                                                                  storage::read_pool::ReadPool& pool,
                                                                  std::shared_ptr<BugReporter> reporter,
                                                                  ManualBugReportRequest req);
// The installation's last 50 reports; nothing on any failure.
runtime::Task<std::optional<std::vector<BugReportHistoryItem>>> fetch_bug_report_history(
    const config::ConfigService& cfg);
// The failure is the text the page shows.
runtime::Task<std::expected<BugReportResponse, std::string>> submit_support_message(const config::ConfigService& cfg,
                                                                                   SupportMessageRequest req);

}  // namespace orvane::bug_report
