// The choice of the browser OfficeCLI renders and prints with, proved by a
// real run: OfficeCLI makes a one-slide deck, a screenshot and a PDF in a
// fresh probe folder, and a browser counts only when both come out well
// formed. An earlier managed choice is probed first, then an installed
// browser, then the managed build (installed or downloaded). Selections run
// one at a time, so two checks never clear each other's choice mid-probe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "office_browser_runtime/managed_browser.hpp"
#include "office_runtime/preparation.hpp"
#include "office_runtime/process_runner.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_browser_runtime {

struct OfficeBrowserStatus {
  std::string source;  // "managed", "system" or "none"
  std::string message;
  std::optional<std::string> version;
  std::optional<std::string> error_code;
  bool ready = false;
  bool downloaded = false;
  bool operator==(const OfficeBrowserStatus&) const = default;
};

OfficeBrowserStatus managed_ready(bool downloaded);
OfficeBrowserStatus failed(std::string_view code);

// One OfficeCLI run of the probe: 45 s, no standard input.
runtime::Task<Result<office_runtime::OfficeProcessOutput>> run_probe_command(
    office_runtime::PreparedOfficeRuntime runtime, std::vector<std::string> args, std::filesystem::path cwd);

// Never fails; a failed probe is logged.
runtime::Task<bool> probe_with_officecli(office_runtime::PreparedOfficeRuntime runtime);

// Never fails: every failure is the failure outcome.
runtime::Task<OfficeBrowserStatus> ensure_office_browser(const platform::Shell& shell, runtime::Runtime& rt);
// With the managed build given (none: this platform has no pinned build).
runtime::Task<OfficeBrowserStatus> ensure_office_browser_with(const platform::Shell& shell, runtime::Runtime& rt,
                                                              std::optional<BrowserArtifact> artifact);

}  // namespace orvane::office_browser_runtime
