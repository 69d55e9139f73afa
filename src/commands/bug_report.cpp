/*
 * Answers the page's commands for bug reports and support messages by unpacking an Invocation,
 * calling the bug_report functions and turning their outcome into an Answer. Each handler resolves
 * its services first, then its argument if it has one, and returns the first error it meets, so no
 * work starts on a malformed call. Two handlers return a plain Answer inline; the others are
 * coroutines. The table at the end ties command names to handlers and is what entries() hands out.
 */
#include "commands/bug_report.hpp"

#include <array>

#include "bug_report/page_reports.hpp"
#include "bug_report/reporter.hpp"
#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "contracts/desktop_fault.hpp"
#include "ipc/fault_answer.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::bug_report {

namespace {

namespace br = orvane::bug_report;
using config::ConfigService;

constexpr std::string_view kHistoryOperation = "bug_report.history.list";

Answer bug_report_track_page(Invocation& inv) {
  auto reporter = inv.service<br::BugReporter>("reporter");
  if (!reporter) return reporter.error();
  auto page = inv.arg<std::string>("page");
  if (!page) return page.error();
  (*reporter)->set_current_page(br::safe_current_page(*page));
  return Answer::resolve();
}

// Nothing from capture_frontend_fault is passed back, so the page sees an error only when a
// service is missing or req can't be read.
Answer bug_report_capture_frontend_error(Invocation& inv) {
  auto s = inv.services<ConfigService, br::BugReporter>("cfg", "reporter");
  if (!s) return std::move(s.error());
  auto& [cfg, reporter] = *s;
  auto req = inv.record_arg("req", br::read_frontend_error_report);
  if (!req) return req.error();
  br::capture_frontend_fault(inv.runtime(), reporter, cfg, *req);
  return Answer::resolve();
}

// The Invocation is taken by value so that the coroutine frame owns it across the co_await.
runtime::Task<Answer> bug_report_submit_manual(Invocation inv) {
  auto s = inv.services<ConfigService, storage::StorageEngine, br::BugReporter>("cfg", "storage", "reporter");
  if (!s) co_return std::move(s.error());
  auto& [cfg, storage, reporter] = *s;
  auto req = inv.record_arg("req", br::read_manual_bug_report);
  if (!req) co_return req.error();
  auto receipt = co_await br::submit_manual_bug_report(cfg, storage->pool(), reporter, std::move(*req));
  if (!receipt) co_return Answer::reject(receipt.error().display());
  co_return Answer::resolve(br::to_answer(*receipt));
}

runtime::Task<Answer> bug_report_list_history(Invocation inv) {
  auto cfg = inv.service<ConfigService>("cfg");
  if (!cfg) co_return cfg.error();
  auto items = co_await br::fetch_bug_report_history(**cfg);
  // The cause is dropped here: whatever went wrong, the page gets the same fixed text under
  // kHistoryOperation.
  if (!items)
    co_return ipc::fault_answer(ClientFaultV1::from_orvane_for_operation(
        OrvaneError::other("bug report history unavailable"), kHistoryOperation));
  // Starting from an array makes an empty history answer [] rather than null.
  ipc::AnswerJson list = ipc::AnswerJson::array();
  for (const auto& item : *items) list.push_back(br::to_answer(item));
  co_return Answer::resolve(std::move(list));
}

runtime::Task<Answer> support_message_submit(Invocation inv) {
  auto cfg = inv.service<ConfigService>("cfg");
  if (!cfg) co_return cfg.error();
  auto req = inv.record_arg("req", br::read_support_message);
  if (!req) co_return req.error();
  auto receipt = co_await br::submit_support_message(**cfg, std::move(*req));
  if (!receipt) co_return Answer::reject(receipt.error());
  co_return Answer::resolve(br::to_answer(*receipt));
}

// The service strings name the same types and keys that the handlers ask for, so change both
// together.
constexpr std::array kEntries = {
    ipc::inline_command("bug_report_track_page", &bug_report_track_page, "page", "BugReporter(reporter)", false),
    ipc::inline_command("bug_report_capture_frontend_error", &bug_report_capture_frontend_error, "req",
                        "ConfigService(cfg),BugReporter(reporter)", false),
    ipc::task_command("bug_report_submit_manual", &bug_report_submit_manual, "req",
                      "ConfigService(cfg),StorageEngine(storage),BugReporter(reporter)", false),
    ipc::task_command("bug_report_list_history", &bug_report_list_history, "", "ConfigService(cfg)", false),
    ipc::task_command("support_message_submit", &support_message_submit, "req", "ConfigService(cfg)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::bug_report
