// The bug reporter: the one in-memory recorder that bug reports draw on. It
// keeps the last 100 log entries that passed its filter, the last 20 cloud API
// results, the page on screen and the automatic-report slots (one report per
// fault, application version and operation every 300 s at most). It recognises
// structured desktop faults among log events and hands qualifying ones over for
// an automatic report.
//
// One mutex guards all state and is held only for copying and map work:
// sanitising, id generation and fault recognition happen before it is taken,
// and the hand-off runs after it is released, so nothing inside it logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bug_report/records.hpp"
#include "logging/logger.hpp"

namespace orvane::bug_report {

// The message and event name of a structured fault, for the back end's own
// faults and for those the page reports.
inline constexpr std::string_view kFaultMessage = "desktop operation failed";
inline constexpr std::string_view kStructuredFaultEvent = "desktop_structured_fault";

struct ApiResultInput {
  std::optional<std::uint64_t> latency_ms;
  std::string method;
  std::string endpoint;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status_code;
  bool ok = false;
};

// What an automatic report is about, handed to the submission.
struct AutoReport {
  std::string trigger_kind;
  std::string title;
  std::string description;
  ErrorContext error_context;
};

struct BugReporterSnapshot {
  std::vector<DiagnosticLogEntry> logs;
  std::vector<ApiResultEntry> api_results;
  std::optional<std::string> current_page;
};

class BugReporter;

// Attached once the settings service is ready; it owns the settings handle and
// starts the submission as a detached task. Called without the reporter's lock.
using AutoReportHandoff = std::function<void(std::shared_ptr<BugReporter>, AutoReport)>;

using Clock = std::function<std::chrono::system_clock::time_point()>;

class BugReporter : public std::enable_shared_from_this<BugReporter> {
 public:
  static constexpr std::size_t kLogCapacity = 100;
  static constexpr std::size_t kApiResultCapacity = 20;
  static constexpr std::int64_t kAutoReportIntervalSeconds = 300;

  // The clock defaults to the system clock; tests pass their own.
  static std::shared_ptr<BugReporter> create(std::string app_version, Clock clock = {});

  const std::string& app_version() const { return app_version_; }

  // Until this is called the reporter starts no automatic report (qualifying
  // faults still consume their slots). A later call replaces the hand-off.
  void set_auto_report_handoff(AutoReportHandoff handoff);
  void set_current_page(std::string page);
  void record_api_result(ApiResultInput input);
  // The fields as the layer's visitor produced them, already sanitised by name.
  void record_log_entry(logging::Level level, std::string_view target, std::string_view message,
                        nlohmann::json fields);
  // The same with the message already trimmed and sanitised.
  void record_sanitised_log_entry(logging::Level level, std::string_view target, std::string message,
                                  nlohmann::json fields);
  bool claim_auto_report_slot(std::string_view slot_key);
  BugReporterSnapshot snapshot() const;

  // Entries kept: warnings and errors of any target, everything of our own modules.
  static bool keeps(logging::Level level, std::string_view target);

 private:
  BugReporter(std::string app_version, Clock clock);
  bool claim_slot_locked(std::string_view slot_key, std::chrono::system_clock::time_point now);

  const std::string app_version_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::deque<DiagnosticLogEntry> logs_;
  std::deque<ApiResultEntry> api_results_;
  std::optional<std::string> current_page_;
  std::map<std::string, std::int64_t, std::less<>> auto_report_slots_;
  AutoReportHandoff handoff_;
};

// True for the ten fault codes that call for an automatic report.
bool should_auto_report_desktop_fault(std::string_view code);

// The last layer of the logging stack: records every event in the reporter.
class BugReportLayer final : public logging::Layer {
 public:
  explicit BugReportLayer(std::shared_ptr<BugReporter> reporter) : reporter_(std::move(reporter)) {}
  void on_event(const logging::Event& event) override;

 private:
  std::shared_ptr<BugReporter> reporter_;
};

}  // namespace orvane::bug_report
