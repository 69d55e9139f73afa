/*
 * Runs the Python runtime check or the managed download and shapes the outcome for the page. All
 * three commands end in the same answer step, which handles two sorts of failure: a call that
 * returned an error, and a call that succeeded but reported a status the page may not see. Each
 * path carries the command's operation id into the fault, so the two check commands differ only in
 * that id.
 */
#include "commands/python_runtime.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "ipc/invocation.hpp"
#include "python_runtime/download.hpp"

namespace orvane::commands::python_runtime {

namespace {

namespace pr = orvane::python_runtime;

// The fallback code applies only when the call itself failed; a bad status gets its code from
// public_runtime_status.
Answer status_answer(Result<pr::PythonRuntimeStatus> status, std::string_view operation, DesktopErrorCode fallback) {
  if (!status) return ipc::fault_answer(runtime_command_fault(std::move(status.error()), operation, fallback));
  auto published = public_runtime_status(std::move(*status), operation);
  if (!published) return ipc::fault_answer(published.error());
  return Answer::resolve(pr::to_json(*published));
}

// The operation view is held across the await, so it must point at text that outlives the task.
// Both callers pass string literals.
runtime::Task<Answer> check_command(Invocation inv, std::string_view operation) {
  auto checking = pr::check_python_runtime(inv.app());
  auto status = co_await std::move(checking);
  co_return status_answer(std::move(status), operation, DesktopErrorCode::Runtime3001);
}

runtime::Task<Answer> python_runtime_check(Invocation inv) {
  auto checking = check_command(std::move(inv), "runtime.python.check");
  co_return co_await std::move(checking);
}

runtime::Task<Answer> python_runtime_get_status(Invocation inv) {
  auto checking = check_command(std::move(inv), "runtime.python.status");
  co_return co_await std::move(checking);
}

runtime::Task<Answer> python_runtime_download(Invocation inv) {
  auto downloading = pr::download_managed_python(inv.app(), inv.runtime());
  auto status = co_await std::move(downloading);
  co_return status_answer(std::move(status), "runtime.python.download", DesktopErrorCode::Runtime3002);
}

constexpr std::array kEntries = {
    ipc::task_command("python_runtime_check", &python_runtime_check, "", "", true),
    ipc::task_command("python_runtime_get_status", &python_runtime_get_status, "", "", true),
    ipc::task_command("python_runtime_download", &python_runtime_download, "", "ConfigService(config)", true),
};

}  // namespace

std::expected<pr::PythonRuntimeStatus, ClientFaultV1> public_runtime_status(pr::PythonRuntimeStatus status,
                                                                            std::string_view operation) {
  using Kind = pr::PythonRuntimeStatusKind;
  // These three verdicts arrive as successful results but must reach the page as faults. Other
  // kinds, including one added later, fall through to default and are shown as a status.
  switch (status.status) {
    case Kind::DownloadFailed:
      return std::unexpected(command_fault(DesktopErrorCode::Runtime3002, operation, "runtimeStatus"));
    case Kind::BrokenManaged:
      return std::unexpected(command_fault(DesktopErrorCode::Runtime3003, operation, "runtimeStatus"));
    case Kind::Blocked:
      return std::unexpected(command_fault(DesktopErrorCode::Runtime3001, operation, "runtimeStatus"));
    default: break;
  }
  // The status was taken by value, so clearing the two fields leaves the caller's record
  // untouched.
  status.detail.reset();
  status.python_path.reset();
  return status;
}

// Kinds the switch does not name keep the fallback: the same unnamed error gives Runtime3001 from
// a check and Runtime3002 from a download.
ClientFaultV1 runtime_command_fault(OrvaneError error, std::string_view operation, DesktopErrorCode fallback) {
  DesktopErrorCode code = fallback;
  switch (error.kind()) {
    case OrvaneError::Kind::AuthSessionExpired: code = DesktopErrorCode::Auth1006; break;
    case OrvaneError::Kind::RuntimeUnavailable: code = DesktopErrorCode::Runtime3001; break;
    case OrvaneError::Kind::RuntimeDownload: code = DesktopErrorCode::Runtime3002; break;
    case OrvaneError::Kind::RuntimeIntegrity: code = DesktopErrorCode::Runtime3003; break;
    case OrvaneError::Kind::Timeout: code = DesktopErrorCode::Net2002; break;
    // A timeout can also surface as an I/O error, and both forms give Net2002. Other I/O errors
    // keep the fallback.
    case OrvaneError::Kind::Io:
      if (error.io_code() == std::errc::timed_out) code = DesktopErrorCode::Net2002;
      break;
    default: break;
  }
  return command_fault(code, operation, error.diagnostic_category());
}

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::python_runtime
