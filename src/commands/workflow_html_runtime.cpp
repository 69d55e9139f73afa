/*
 * Answers two page commands from the shared runtime state: one gives its status as JSON, the other
 * exports a package. A failed export goes through export_code and export_fault and reaches the
 * page as a coded fault, while a failed service lookup or argument read returns the answer it
 * already carries.
 */
#include "commands/workflow_html_runtime.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "workflow_html_runtime/runtime_state.hpp"

namespace orvane::commands::workflow_html_runtime {

namespace {

namespace whr = orvane::workflow_html_runtime;

constexpr std::string_view kRuntime = "WorkflowHtmlRuntimeState(runtime)";

// I/O errors are split by their system code: permission denied shares File4001 with security
// violations, a missing path gives File4002, and anything else, such as a full disk, falls to
// File4004.
DesktopErrorCode export_code(const OrvaneError& error) {
  switch (error.kind()) {
    case OrvaneError::Kind::InvalidInput:
    case OrvaneError::Kind::Validation: return DesktopErrorCode::File4003;
    case OrvaneError::Kind::SecurityViolation: return DesktopErrorCode::File4001;
    case OrvaneError::Kind::Io:
      if (error.io_code() == std::errc::permission_denied) return DesktopErrorCode::File4001;
      if (error.io_code() == std::errc::no_such_file_or_directory) return DesktopErrorCode::File4002;
      return DesktopErrorCode::File4004;
    default: return DesktopErrorCode::File4004;
  }
}

// The fault is given the code and the error's diagnostic category; the error's own message is not
// passed along.
Answer export_fault(const OrvaneError& error) {
  return ipc::fault_answer(
      ClientFaultV1::for_operation(export_code(error), "workflow.package.export",
                                                 error.diagnostic_category(), std::nullopt, std::nullopt));
}

runtime::Task<Answer> workflow_html_runtime_status(Invocation inv) {
  auto runtime = inv.service<whr::WorkflowHtmlRuntimeState>("runtime");
  if (!runtime) co_return runtime.error();
  co_return Answer::resolve(whr::to_json((*runtime)->status()));
}

runtime::Task<Answer> workflow_html_runtime_export_package(Invocation inv) {
  auto runtime = inv.service<whr::WorkflowHtmlRuntimeState>("runtime");
  if (!runtime) co_return runtime.error();
  auto request = inv.record_arg("request", whr::read_export_request);
  if (!request) co_return request.error();
  // This call is not awaited: the export runs to its end inside the handler before an answer is
  // given.
  auto exported = (*runtime)->export_package(inv.app(), *request);
  if (!exported) co_return export_fault(exported.error());
  co_return Answer::resolve(whr::to_json(*exported));
}

constexpr std::array kEntries = {
    ipc::task_command("workflow_html_runtime_status", &workflow_html_runtime_status, "", kRuntime, false),
    ipc::task_command("workflow_html_runtime_export_package", &workflow_html_runtime_export_package, "request",
                      kRuntime, true),
};

}  // namespace

// Views a constant with static storage, so the span does not expire.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::workflow_html_runtime
