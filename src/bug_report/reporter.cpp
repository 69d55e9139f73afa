/*
 * Records log events and API results in bounded queues and decides which logged faults start an
 * automatic report. An event passes the level and target filter, is checked for fault metadata,
 * and is stored under the mutex; a qualifying fault also claims its time slot there. The hand-off
 * is called after the lock is released. Fault entries are stored with a fixed message and fields
 * rebuilt from the metadata instead of the event's own text. Snapshots copy the queues and the
 * current page under the same mutex.
 */
#include "bug_report/reporter.hpp"

#include <algorithm>
#include <array>

#include "bug_report/fault_metadata.hpp"
#include "bug_report/message_visitor.hpp"
#include "bug_report/sanitize.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::bug_report {

namespace {

constexpr std::string_view kAutoReportTitle = "桌面结构化故障";
constexpr std::string_view kGenericFaultCode = "OVX-CORE-9001";
constexpr std::string_view kReopenFailedEvent = "desktop_macos_reopen_failed";

constexpr std::array<std::string_view, 3> kWindowFaultEvents{
    "desktop_startup_window_show_failed", "desktop_startup_window_timeout", kReopenFailedEvent};

constexpr std::array<std::string_view, 10> kAutoReportCodes{
    "OVX-LLM-2202",     "OVX-CORE-9001",    "OVX-CLOUD-2102",   "OVX-AGENT-3103",   "OVX-UPDATE-5003",
    "OVX-UPDATE-5004",  "OVX-RUNTIME-3003", "OVX-STORAGE-4101", "OVX-STORAGE-4102", "OVX-STORAGE-4103",
};

// Refused input is the user's to fix, not a fault to upload.
bool is_input_fault(const DesktopFaultMetadata& metadata) { return metadata.source_kind == "validation"; }

bool is_window_fault(const std::optional<std::string>& name) {
  return name && std::find(kWindowFaultEvents.begin(), kWindowFaultEvents.end(), *name) != kWindowFaultEvents.end();
}

// Window faults are logged without the fault fields; they get the generic code.
DesktopFaultMetadata window_fault_metadata(const std::string& event_name, const nlohmann::json& fields) {
  DesktopFaultMetadata metadata;
  metadata.error_code = kGenericFaultCode;
  metadata.incident_id = util::new_uuid_v4();
  metadata.operation = event_name;
  metadata.source_kind = "startup";
  // Of the window events only the reopen failure counts as runtime; source_kind above stays
  // "startup" for it all the same.
  metadata.phase = event_name == kReopenFailedEvent ? "runtime" : "startup";
  if (auto elapsed = diagnostic_nonnegative_number(fields)) metadata.elapsed_ms = std::min(*elapsed, kElapsedCapMs);
  if (auto it = fields.find("app_version"); it != fields.end() && it->is_string()) {
    metadata.app_version = safe_app_version(it->get_ref<const std::string&>());
  }
  return metadata;
}

// Floors to whole seconds, so 1299.9 s counts as 1299 in the slot arithmetic.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. Shared ownership from the start is
// what lets the hand-off call shared_from_this.
std::shared_ptr<BugReporter> BugReporter::create(std::string app_version, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<BugReporter>(new BugReporter(std::move(app_version), std::move(clock)));
}

BugReporter::BugReporter(std::string app_version, Clock clock)
    : app_version_(std::move(app_version)), clock_(std::move(clock)) {}

// Relies on levels being ordered by severity. An Info event from "orvane::config" is kept by its
// prefix, while one from "net::http" is dropped and needs at least Warn.
bool BugReporter::keeps(logging::Level level, std::string_view target) {
  return level >= logging::Level::Warn || target.starts_with("orvane");
}

void BugReporter::set_auto_report_handoff(AutoReportHandoff handoff) {
  std::lock_guard lock(mutex_);
  handoff_ = std::move(handoff);
}

void BugReporter::set_current_page(std::string page) {
  std::lock_guard lock(mutex_);
  current_page_ = std::move(page);
}

void BugReporter::record_api_result(ApiResultInput input) {
  ApiResultEntry entry;
  entry.method = sanitize_diagnostic_text(input.method);
  entry.endpoint = sanitize_diagnostic_text(input.endpoint);
  if (input.error) entry.error = sanitize_diagnostic_text(*input.error);
  entry.ok = input.ok;
  entry.status_code = input.status_code;
  entry.latency_ms = input.latency_ms;
  entry.timestamp = util::to_rfc3339_offset(clock_());
  std::lock_guard lock(mutex_);
  while (api_results_.size() >= kApiResultCapacity) api_results_.pop_front();
  // Room was made before this push, so the queue never holds more than kApiResultCapacity entries.
  api_results_.push_back(std::move(entry));
}

void BugReporter::record_log_entry(logging::Level level, std::string_view target, std::string_view message,
                                   nlohmann::json fields) {
  if (!keeps(level, target)) return;
  record_sanitised_log_entry(level, target, sanitize_diagnostic_text(message), std::move(fields));
}

void BugReporter::record_sanitised_log_entry(logging::Level level, std::string_view target, std::string message,
                                             nlohmann::json fields) {
  // Checked again because BugReportLayer calls this method directly, without going through
  // record_log_entry.
  if (!keeps(level, target)) return;
  std::string safe_target = sanitize_diagnostic_text(target);
  std::string event_id = util::new_uuid_v4();
  std::optional<std::string> event_name;
  if (auto it = fields.find("event"); it != fields.end() && it->is_string()) {
    event_name = sanitize_diagnostic_text(it->get_ref<const std::string&>());
  }
  // Structured metadata wins; the window event names are consulted only when the fields carry
  // none.
  auto metadata = extract_desktop_fault_metadata(fields);
  if (!metadata && is_window_fault(event_name)) metadata = window_fault_metadata(*event_name, fields);

  DiagnosticLogEntry entry;
  entry.schema_version = kSchemaVersion;
  entry.service = kService;
  entry.event_id = event_id;
  entry.level = logging::level_name(level);
  entry.target = safe_target;
  if (metadata) {
    entry.message = kFaultMessage;
    entry.fields = desktop_fault_log_fields(*metadata, app_version_);
  } else {
    entry.message = std::move(message);
    entry.fields = std::move(fields);
  }

  // Targets containing "bug_report" or "diagnostics_log" are stored but never reported; otherwise
  // an error logged while sending a report could start the next one. The metadata test must
  // precede the two dereferences after it.
  const bool may_report = level == logging::Level::Error && safe_target.find("bug_report") == std::string::npos &&
                          safe_target.find("diagnostics_log") == std::string::npos && metadata &&
                          should_auto_report_desktop_fault(metadata->error_code) && !is_input_fault(*metadata);
  std::optional<AutoReport> report;
  AutoReportHandoff handoff;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock so that log entries are stamped in the order they are queued. The clock
    // must not call back into the reporter, as the mutex is not recursive.
    auto now = clock_();
    entry.timestamp = util::to_rfc3339_offset(now);
    if (may_report) {
      // For a window fault the operation is the event name, giving for instance
      // "OVX-CORE-9001:desktop_startup_window_timeout:1.4.0". Different operations with one code
      // therefore have separate slots.
      std::string slot_key = metadata->error_code + ":" + metadata->operation + ":" + app_version_;
      if (claim_slot_locked(slot_key, now) && handoff_) {
        nlohmann::json details = desktop_fault_log_fields(*metadata, app_version_);
        // The same id as the log entry's, so a report can be matched to its line in the log.
        details["event_id"] = event_id;
        report = AutoReport{
            .trigger_kind = is_window_fault(event_name) ? *event_name : std::string(kStructuredFaultEvent),
            .title = std::string(kAutoReportTitle),
            .description = std::string(kFaultMessage),
            .error_context = {std::string(kFaultMessage), std::move(details)},
        };
        // Copied under the lock, so a concurrent set_auto_report_handoff cannot replace it during
        // the call below.
        handoff = handoff_;
      }
    }
    while (logs_.size() >= kLogCapacity) logs_.pop_front();
    // Queued before the hand-off runs, so a snapshot taken from there can already include this
    // fault.
    logs_.push_back(std::move(entry));
  }
  // Runs with the mutex free: a hand-off that logs or takes a snapshot locks it again and would
  // deadlock otherwise.
  if (report) handoff(shared_from_this(), std::move(*report));
}

// The caller must hold mutex_. An unknown key counts as last claimed at second 0, which any
// present-day clock passes. After a claim at 1000, a try at 1299 is refused and one at 1300
// succeeds. A refusal leaves the stored time alone, so repeated faults do not extend the wait; a
// clock set back refuses until it has caught up.
bool BugReporter::claim_slot_locked(std::string_view slot_key, std::chrono::system_clock::time_point now) {
  std::int64_t now_seconds = unix_seconds(now);
  auto it = auto_report_slots_.find(slot_key);
  std::int64_t last = it == auto_report_slots_.end() ? 0 : it->second;
  if (now_seconds - last < kAutoReportIntervalSeconds) return false;
  if (it == auto_report_slots_.end()) auto_report_slots_.emplace(std::string(slot_key), now_seconds);
  else it->second = now_seconds;
  return true;
}

// Shares its slots with the logged faults, so equal keys from either path block each other.
bool BugReporter::claim_auto_report_slot(std::string_view slot_key) {
  std::lock_guard lock(mutex_);
  return claim_slot_locked(slot_key, clock_());
}

// One lock covers all three copies, so logs, API results and page belong to the same moment.
BugReporterSnapshot BugReporter::snapshot() const {
  std::lock_guard lock(mutex_);
  return {{logs_.begin(), logs_.end()}, {api_results_.begin(), api_results_.end()}, current_page_};
}

bool should_auto_report_desktop_fault(std::string_view code) {
  return std::find(kAutoReportCodes.begin(), kAutoReportCodes.end(), code) != kAutoReportCodes.end();
}

void BugReportLayer::on_event(const logging::Event& event) {
  // The reporter drops these anyway; skipping them here saves sanitising them.
  if (!BugReporter::keeps(event.level, event.target)) return;
  // The last layer takes the form whole; its hand-off may log, which builds a new one.
  auto form = take_sanitised_event(event);
  reporter_->record_sanitised_log_entry(event.level, event.target, std::move(form.message), std::move(form.fields));
}

}  // namespace orvane::bug_report
