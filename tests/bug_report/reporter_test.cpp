/*
 * Drives a BugReporter with a settable clock and checks what it stores, what it redacts and when
 * it hands off an automatic report. The fixture owns the clock, the reporter and the list of
 * received reports; the reporter reads the time through a lambda into the fixture, so a test moves
 * time by changing now_. Tests record entries and then inspect a snapshot copy or the received
 * reports. Reports reach the list once attach_handoff has run, which makes its place in a test
 * significant.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "bug_report/reporter.hpp"

namespace bug_report = orvane::bug_report;
namespace logging = orvane::logging;
using bug_report::BugReporter;
using logging::Level;
using nlohmann::json;

namespace {

using namespace std::chrono;

// This instant is 2027-01-15 08:00:00 UTC, which is what the expected timestamps further down are
// written from.
const system_clock::time_point kReporterStart = system_clock::time_point(seconds(1'800'000'000));

// The sql member is deliberately outside the set of fields a stored fault may keep, so a test can
// see it disappear.
json storage_fault() {
  return {{"event", "desktop_structured_fault"},
          {"error_code", "OVX-STORAGE-4102"},
          {"incident_id", "0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9"},
          {"operation", "desktop.chat.load"},
          {"source_kind", "storage"},
          {"phase", "command"},
          {"sql", "SELECT secret"}};
}

class BugReporterTest : public ::testing::Test {
 protected:
  // The clock lambda captures the fixture, so the reporter must not be asked for the time after
  // the fixture is gone.
  void SetUp() override {
    reporter_ = BugReporter::create("0.5.1-rc.18", [this] { return now_.load(); });
  }
  // Puts back an empty layer list after each test, because a layer installed by a test shares
  // ownership of a reporter whose clock points into this fixture.
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  void attach_handoff() {
    // The reporter passes itself along, and the check confirms it is the same object. Tests read
    // reports_ straight after recording, so they rely on the handoff running before
    // record_log_entry returns.
    reporter_->set_auto_report_handoff([this](std::shared_ptr<BugReporter> reporter, bug_report::AutoReport report) {
      EXPECT_EQ(reporter, reporter_);
      reports_.push_back(std::move(report));
    });
  }
  // The load and the store are separate steps, which is enough while the test thread alone moves
  // the clock.
  void advance(seconds by) { now_ = now_.load() + by; }

  std::atomic<system_clock::time_point> now_{kReporterStart};
  std::shared_ptr<BugReporter> reporter_;
  std::vector<bug_report::AutoReport> reports_;
};

}  // namespace

TEST_F(BugReporterTest, RingsKeepTheNewestEntries) {
  // The log ring holds 100 entries, so the 101st pushes out "entry 1" and "entry 2" becomes the
  // oldest.
  for (int i = 1; i <= 101; ++i) {
    reporter_->record_log_entry(Level::Info, "orvane::x", "entry " + std::to_string(i), json::object());
  }
  // The API ring is separate and holds 20 results: the 21st pushes out "/e1", whatever the log
  // ring contains.
  for (int i = 1; i <= 21; ++i) {
    bug_report::ApiResultInput input;
    input.method = "GET";
    input.endpoint = "/e" + std::to_string(i);
    input.ok = true;
    reporter_->record_api_result(std::move(input));
  }
  auto snapshot = reporter_->snapshot();
  ASSERT_EQ(snapshot.logs.size(), 100u);
  EXPECT_EQ(snapshot.logs.front().message, "entry 2");
  EXPECT_EQ(snapshot.logs.back().message, "entry 101");
  ASSERT_EQ(snapshot.api_results.size(), 20u);
  EXPECT_EQ(snapshot.api_results.front().endpoint, "/e2");
  // The snapshot is a copy: later recording leaves it alone.
  reporter_->record_log_entry(Level::Info, "orvane::x", "later", json::object());
  EXPECT_EQ(snapshot.logs.back().message, "entry 101");
}

TEST_F(BugReporterTest, FilterKeepsOwnModulesAndWarnings) {
  reporter_->record_log_entry(Level::Info, "hyper::client", "library chatter", json::object());
  reporter_->record_log_entry(Level::Warn, "hyper::client", "library warning", json::object());
  reporter_->record_log_entry(Level::Debug, "orvane::storage", "own debug", json::object());
  auto logs = reporter_->snapshot().logs;
  // The library's Info line is dropped, its Warn line passes on level, and the Debug line passes
  // because its target belongs to orvane.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "library warning");
  EXPECT_EQ(logs[0].level, "WARN");
  EXPECT_EQ(logs[1].level, "DEBUG");
}

TEST_F(BugReporterTest, EntriesAreSanitisedAndStamped) {
  now_ = kReporterStart + milliseconds(250);
  reporter_->record_log_entry(Level::Info, "orvane::x", "mail a@b.io", {{"note", "ok"}});
  // The endpoint and the error each carry a secret, and latency is left unset to show how an
  // absent number is written.
  reporter_->record_api_result({.latency_ms = std::nullopt,
                                .method = "POST",
                                .endpoint = "https://api.example.com/me?token=abc",
                                .error = "Bearer abc.def",
                                .status_code = 401,
                                .ok = false});
  reporter_->set_current_page("/chat/ /x");
  auto snapshot = reporter_->snapshot();
  const auto& entry = snapshot.logs.at(0);
  EXPECT_EQ(entry.message, "mail [REDACTED_EMAIL]");
  // The clock stands 250 ms past the start, so the milliseconds must be kept and the offset
  // written as +00:00.
  EXPECT_EQ(entry.timestamp, "2027-01-15T08:00:00.250+00:00");
  EXPECT_EQ(entry.schema_version, "orvane.diagnostics.v1");
  EXPECT_EQ(entry.service, "desktop");
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(entry.event_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const auto& api = snapshot.api_results.at(0);
  EXPECT_EQ(api.endpoint, "[REDACTED_URL]");
  EXPECT_EQ(api.error, "Bearer [REDACTED]");
  EXPECT_EQ(api.status_code, 401);
  EXPECT_EQ(snapshot.current_page, "/chat/ /x");  // stored as the page sent it
  json api_json = api;
  // An unset latency is written as null instead of being left out, and the members are sorted by
  // name.
  EXPECT_EQ(api_json.dump(),
            R"({"endpoint":"[REDACTED_URL]","error":"Bearer [REDACTED]","latency_ms":null,"method":"POST","ok":false,)"
            R"("status_code":401,"timestamp":"2027-01-15T08:00:00.250+00:00"})");
}

TEST_F(BugReporterTest, StructuredFaultKeepsOnlyTheMinimalFields) {
  // The message given here is free text, and it must be replaced by the fixed sentence checked
  // below.
  reporter_->record_log_entry(Level::Error, "orvane::contracts::desktop_fault", "whatever was said", storage_fault());
  auto entry = reporter_->snapshot().logs.at(0);
  EXPECT_EQ(entry.message, "desktop operation failed");
  // Comparing the whole object also proves that sql is gone; app_version is added from the version
  // given to create.
  EXPECT_EQ(entry.fields, (json{{"event", "desktop_structured_fault"},
                                {"incident_id", "0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9"},
                                {"error_code", "OVX-STORAGE-4102"},
                                {"operation", "desktop.chat.load"},
                                {"source_kind", "storage"},
                                {"phase", "command"},
                                {"app_version", "0.5.1-rc.18"}}));
}

TEST_F(BugReporterTest, AutomaticReportsOncePerSlotInterval) {
  attach_handoff();
  const std::string target = "orvane::contracts::desktop_fault";
  reporter_->record_log_entry(Level::Error, target, "", storage_fault());
  ASSERT_EQ(reports_.size(), 1u);
  // This reference points into reports_, so it must not be used after the next handoff, whose
  // push_back may move the elements.
  const auto& report = reports_[0];
  EXPECT_EQ(report.trigger_kind, "desktop_structured_fault");
  EXPECT_EQ(report.title, "桌面结构化故障");
  EXPECT_EQ(report.description, "desktop operation failed");
  EXPECT_EQ(report.error_context.message, "desktop operation failed");
  // The shared event_id is what ties a report to its log entry.
  EXPECT_EQ(report.error_context.details["event_id"], reporter_->snapshot().logs.at(0).event_id);
  EXPECT_EQ(report.error_context.details["error_code"], "OVX-STORAGE-4102");

  // At 299 s the slot is still taken. This refused attempt must not restart the interval, or the
  // one at 300 s would fail too.
  advance(seconds(299));
  reporter_->record_log_entry(Level::Error, target, "", storage_fault());
  EXPECT_EQ(reports_.size(), 1u);
  advance(seconds(1));  // 300 s after the first claim, not after the last occurrence
  reporter_->record_log_entry(Level::Error, target, "", storage_fault());
  EXPECT_EQ(reports_.size(), 2u);
  // The interval limits reports, not logging: the fault that started no report is stored as well.
  EXPECT_EQ(reporter_->snapshot().logs.size(), 3u);
}

TEST_F(BugReporterTest, FaultsThatStartNoReport) {
  attach_handoff();
  struct Case {
    std::string name;
    Level level;
    std::string target;
    json fields;
  };
  // Each case breaks one condition for an automatic report: the code, the level, the target or the
  // event.
  const std::vector<Case> cases = {
      {"code without automatic report", Level::Error, "orvane::x", [] {
         auto f = storage_fault();
         f["error_code"] = "OVX-FILE-4002";
         return f;
       }()},
      {"warning level", Level::Warn, "orvane::x", storage_fault()},
      {"bug reporter's own target", Level::Error, "orvane::bug_report::submit", storage_fault()},
      {"diagnostics log target", Level::Error, "orvane::diagnostics_log", storage_fault()},
      {"not a fault", Level::Error, "orvane::x", {{"event", "something_else"}}},
  };
  // The cases share one reporter and one report list, so the first name printed is the case that
  // let a report through.
  for (const auto& c : cases) {
    reporter_->record_log_entry(c.level, c.target, "m", c.fields);
    EXPECT_TRUE(reports_.empty()) << c.name;
  }
  EXPECT_EQ(reporter_->snapshot().logs.size(), cases.size());
}

TEST_F(BugReporterTest, FaultBeforeSettingsConsumesTheSlot) {
  // With no handoff attached, this fault still claims its slot at 0 s. The repeat at 100 s is
  // therefore refused, and the one at 300 s is the first to be reported.
  reporter_->record_log_entry(Level::Error, "orvane::x", "", storage_fault());
  attach_handoff();
  advance(seconds(100));
  reporter_->record_log_entry(Level::Error, "orvane::x", "", storage_fault());
  EXPECT_TRUE(reports_.empty());
  advance(seconds(200));
  reporter_->record_log_entry(Level::Error, "orvane::x", "", storage_fault());
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(BugReporterTest, WindowFaultWithoutFaultFields) {
  attach_handoff();
  // This event has no fault fields of its own, so the reporter fills in a code, source kind, phase
  // and incident id. The event name moves to operation, and the text "+7" becomes the number 7.
  reporter_->record_log_entry(Level::Error, "orvane::window", "macOS Dock 重开主窗口失败",
                              {{"event", "desktop_macos_reopen_failed"}, {"elapsed_ms", "+7"}});
  auto entry = reporter_->snapshot().logs.at(0);
  EXPECT_EQ(entry.message, "desktop operation failed");
  EXPECT_EQ(entry.fields["event"], "desktop_structured_fault");
  EXPECT_EQ(entry.fields["error_code"], "OVX-CORE-9001");
  EXPECT_EQ(entry.fields["operation"], "desktop_macos_reopen_failed");
  EXPECT_EQ(entry.fields["source_kind"], "startup");
  EXPECT_EQ(entry.fields["phase"], "runtime");
  EXPECT_EQ(entry.fields["elapsed_ms"], 7);
  EXPECT_NE(entry.fields["incident_id"], "");
  ASSERT_EQ(reports_.size(), 1u);
  // The trigger keeps the original event name, although the stored entry now carries the general
  // one.
  EXPECT_EQ(reports_[0].trigger_kind, "desktop_macos_reopen_failed");
}

TEST_F(BugReporterTest, ClaimSlot) {
  // Slots are counted by key: a second claim of "k" fails within the interval, while "other" is
  // unaffected.
  EXPECT_TRUE(reporter_->claim_auto_report_slot("k"));
  EXPECT_FALSE(reporter_->claim_auto_report_slot("k"));
  EXPECT_TRUE(reporter_->claim_auto_report_slot("other"));
  advance(seconds(300));
  EXPECT_TRUE(reporter_->claim_auto_report_slot("k"));
}

TEST(AutoReportCodesTest, ExactlyTheTenCodes) {
  for (auto code : {"OVX-LLM-2202", "OVX-CORE-9001", "OVX-CLOUD-2102", "OVX-AGENT-3103", "OVX-UPDATE-5003",
                    "OVX-UPDATE-5004", "OVX-RUNTIME-3003", "OVX-STORAGE-4101", "OVX-STORAGE-4102", "OVX-STORAGE-4103"}) {
    EXPECT_TRUE(bug_report::should_auto_report_desktop_fault(code)) << code;
  }
  // Matching is exact: lower case, a leading space or a neighbouring number is enough to miss.
  for (auto code : {"OVX-FILE-4002", "ovx-core-9001", " OVX-CORE-9001", "OVX-LLM-2201"}) {
    EXPECT_FALSE(bug_report::should_auto_report_desktop_fault(code)) << code;
  }
}

TEST_F(BugReporterTest, LayerRecordsThroughTheLoggingStack) {
  // The "trace" filter lets the logging stack pass everything, so the missing library line below
  // is dropped further down, on the way into the reporter.
  logging::install(logging::Filter::parse_or_default("trace"), {std::make_shared<bug_report::BugReportLayer>(reporter_)});
  logging::info("orvane::chat", "opened", {{"session", "/home/alice/x"}, {"count", 3}, {"api_token", 5}});
  logging::info("hyper::pool", "library noise");
  auto logs = reporter_->snapshot().logs;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].target, "orvane::chat");
  // The stored text joins the message and the string field as name=value pairs; the two numeric
  // fields appear in fields but not here.
  EXPECT_EQ(logs[0].message, "message=opened session=[REDACTED_PATH]");
  EXPECT_EQ(logs[0].fields,
            (json{{"message", "opened"}, {"session", "[REDACTED_PATH]"}, {"count", 3}, {"api_token", "[REDACTED_USER_DATA]"}}));
}
