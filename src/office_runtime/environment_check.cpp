/*
 * Runs the preparation steps one after another, awaiting each before the next starts, and keeps
 * their results in locals. Only after the last step does it turn them into a report, so a failed
 * step becomes a failed check and does not end the run. The pdf and ocr checks are drawn from the
 * capability records, the others straight from a step's result. The verdict is computed from the
 * finished list, and the JSON form is built separately from the report.
 */
#include "office_runtime/environment_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "office_browser_runtime/selection.hpp"
#include "office_runtime/capability_status.hpp"
#include "office_runtime/preparation.hpp"
#include "python_capability/warmup.hpp"
#include "python_components/components.hpp"
#include "python_components/tool_runner.hpp"
#include "python_runtime/probe.hpp"
#include "skills/roots.hpp"
#include "util/time.hpp"

namespace orvane::office_runtime {

namespace {

// The check of the first record of `format`.
OfficeEnvironmentCheck format_check(std::string id, const std::vector<OfficeFormatCapabilityStatus>& formats,
                                    std::string_view format) {
  // A format with no record yields a failed check, not an error. Only Ready passes: Preparing,
  // Degraded and Unavailable all count as not ok.
  auto found = std::find_if(formats.begin(), formats.end(), [&](const auto& r) { return r.format == format; });
  if (found == formats.end()) return {std::move(id), false, true, "capability status unavailable"};
  return {std::move(id), found->status == OfficeCapabilityState::Ready, true,
          found->error_code ? *found->error_code : found->engine + " ready"};
}

// Asks first whether the packages are installed and starts the health run only if they are. An
// error in either step counts as unhealthy, so the caller gets a plain bool and no reason.
runtime::Task<bool> office_packages_healthy(const platform::Shell& shell) {
  if (!python_components::installed_doc_ai_office_packages_ready(shell).value_or(false)) co_return false;
  auto running = python_components::run_doc_ai_office_health(shell);
  auto health = co_await std::move(running);
  co_return health && health->success;
}

}  // namespace

// Keys keep the order in which they are inserted here. Starting from an explicit array makes an
// empty list come out as [] and not as null.
nlohmann::ordered_json to_json(const OfficeEnvironmentCheckReport& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& check : report.checks) {
    nlohmann::ordered_json item;
    item["id"] = check.id;
    item["ok"] = check.ok;
    item["required"] = check.required;
    item["message"] = check.message;
    checks.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["ok"] = report.ok;
  out["checkedAt"] = report.checked_at;
  out["checks"] = std::move(checks);
  return out;
}

runtime::Task<OfficeEnvironmentCheckReport> office_environment_check(const platform::Shell& shell,
                                                                     runtime::Runtime& rt) {
  // Runs before the Python status and package checks below, so that they see its effect. A failure
  // is only remembered here and reported at the end.
  auto preparing_default = python_capability::prepare_default_python_capability(shell, rt);
  auto preparation = co_await std::move(preparing_default);
  auto preparing_office = prepare_office_runtime();
  auto officecli = co_await std::move(preparing_office);
  auto checking_python = python_runtime::check_python_runtime(shell);
  auto python = co_await std::move(checking_python);
  auto checking_packages = office_packages_healthy(shell);
  const bool packages = co_await std::move(checking_packages);
  auto listing = office_capability_status(shell);
  auto formats = co_await std::move(listing);
  const bool skills = skills::bundled_office_skill_paths().has_value();
  auto ensuring = office_browser_runtime::ensure_office_browser(shell, rt);
  auto browser = co_await std::move(ensuring);

  OfficeEnvironmentCheckReport report;
  report.checks.push_back({"officecli", officecli.has_value(), true,
                           officecli ? "OfficeCLI " + officecli->runtime_version + " ready"
                                     : officecli.error().display()});
  report.checks.push_back({"office-skills", skills, true,
                           skills ? "DOCX/XLSX/PPTX/PDF routing skills ready" : "bundled Office skills missing"});
  // The test for a value comes first because the status may be an error. Any kind other than
  // ManagedReady fails, with the runtime's own message as the reason.
  const bool managed = python && python->status == python_runtime::PythonRuntimeStatusKind::ManagedReady;
  report.checks.push_back({"managed-python", managed, true, python ? python->message : python.error().display()});
  report.checks.push_back({"python-office", packages, true,
                           packages ? "python-docx, openpyxl, python-pptx and PDFium imports passed"
                                    : "managed Python Office package set is missing or unhealthy"});
  report.checks.push_back(format_check("pdfium", formats, "pdf"));
  report.checks.push_back(format_check("office-ocr", formats, "ocr"));
  report.checks.push_back({"office-browser-render", browser.ready, true, browser.message});
  // Added only on failure: a good preparation leaves seven checks, a failed one gives eight and
  // makes the whole report not ok even if the other seven passed.
  if (!preparation) report.checks.push_back({"office-preparation", false, true, preparation.error().display()});
  // Must follow the last push_back, or a later failed check would not count.
  report.ok = std::none_of(report.checks.begin(), report.checks.end(),
                           [](const auto& check) { return check.required && !check.ok; });
  report.checked_at = util::now_rfc3339_offset();
  co_return report;
}

}  // namespace orvane::office_runtime
