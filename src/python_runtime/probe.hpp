// Which Python interpreter the document features would use, judged afresh on
// every call: the managed one alone when it is installed, else "python3" and
// "python" from the search path. Each candidate runs a short probe script
// and then "-m pip --version", 3 s each; a child still running then is
// killed. Every failure ends up inside the status record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::python_runtime {

struct PythonCommandCandidate {
  std::string program;
  std::vector<std::string> leading_args;
};

enum class PythonRuntimeSource { Managed, System, User, None };

enum class PythonRuntimeStatusKind { Ready, ManagedReady, Checking, NeedsDownload, DownloadFailed, BrokenManaged, Blocked };

std::string_view as_str(PythonRuntimeSource source);
std::string_view as_str(PythonRuntimeStatusKind kind);

struct PythonHealth {
  std::optional<std::uint64_t> startup_ms;
  std::optional<std::string> executable;
  std::optional<std::string> version;
  std::optional<std::string> message;  // absent exactly when both flags hold
  bool version_ok = false;
  bool pip_ok = false;
  PythonRuntimeSource source = PythonRuntimeSource::None;
};

struct PythonRuntimeStatus {
  PythonRuntimeStatusKind status = PythonRuntimeStatusKind::NeedsDownload;
  PythonRuntimeSource source = PythonRuntimeSource::None;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> python_path;
  std::optional<std::string> version;
  bool version_ok = false;
  bool pip_ok = false;
  std::optional<std::uint64_t> startup_ms;
  std::string checked_at;
  std::string target;
};

// The eleven keys in order, null for absent values.
nlohmann::ordered_json to_json(const PythonRuntimeStatus& status);

// The time limit of each probe child; injectable for tests.
void set_probe_timeout_for_tests(std::chrono::milliseconds timeout);

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);
std::vector<PythonCommandCandidate> system_python_candidates();

runtime::Task<bool> run_pip_probe(PythonCommandCandidate candidate);
runtime::Task<PythonHealth> probe_python_command(PythonCommandCandidate candidate, PythonRuntimeSource source);
runtime::Task<PythonHealth> probe_python_path(std::filesystem::path interpreter, PythonRuntimeSource source);
runtime::Task<PythonHealth> probe_python_candidate(PythonCommandCandidate candidate);

PythonRuntimeStatus status_payload(PythonRuntimeStatusKind kind, const PythonHealth& health, std::string message,
                                   std::optional<std::string> detail, std::string checked_at,
                                   std::string_view platform_key);
PythonRuntimeStatus status_from_health(const std::optional<PythonHealth>& managed,
                                       const std::vector<PythonHealth>& attempts, std::string_view platform_key);

runtime::Task<Result<PythonRuntimeStatus>> check_python_runtime_in_dir(std::filesystem::path data_dir);
// RuntimeUnavailable "无法获取运行时目录: …" when the data directory is unknown.
runtime::Task<Result<PythonRuntimeStatus>> check_python_runtime(const platform::Shell& shell);

}  // namespace orvane::python_runtime
