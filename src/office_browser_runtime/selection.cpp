/*
 * Chooses a browser for Office rendering and proves the choice by making OfficeCLI produce a real
 * screenshot and PDF with it. Candidates are tried from cheapest to dearest: the managed browser
 * already chosen, a system browser, a managed copy on disk, and last a fresh download. Each
 * candidate is written to the process-wide locations before its probe and cleared again if the
 * probe fails, so a browser that failed does not stay selected. One async lock surrounds the whole
 * selection, and every outcome, good or bad, is returned as a status.
 */
#include "office_browser_runtime/selection.hpp"

#include "logging/logger.hpp"
#include "office_browser_runtime/browser_locations.hpp"
#include "office_browser_runtime/download.hpp"
#include "office_browser_runtime/install.hpp"
#include "platform/shell.hpp"
#include "runtime/async_mutex.hpp"
#include "util/file_read.hpp"
#include "util/uuid.hpp"

namespace orvane::office_browser_runtime {

namespace {

namespace fs = std::filesystem;
using office_runtime::OfficeProcessOutput;
using office_runtime::PreparedOfficeRuntime;

constexpr auto kProbeDeadline = std::chrono::seconds(45);
constexpr auto kCloseDeadline = std::chrono::seconds(10);
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The locks in the locations file cover single reads and writes only. This one covers the whole
// sequence of set, probe and clear, which two selections must not interleave.
runtime::AsyncMutex& selection_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

OfficeBrowserStatus system_ready() {
  return {"system", "现有系统浏览器已通过 OfficeCLI 真实截图和 PDF 导出验证，无需下载。", std::nullopt, std::nullopt, true,
          false};
}

enum class Output { None, Png, Pdf };

// One OfficeCLI call of the probe, with the code to report if it fails and the file it must leave
// behind. Steps with Output::None have no file to check.
struct ProbeStep {
  std::vector<std::string> args;
  std::string_view failure;
  Output output;
  fs::path file;
};

// A successful exit is not enough, so the file's content is looked at too. An unreadable file
// counts as empty and fails. The PNG needs its 8 signature bytes; the PDF needs its header and at
// least 512 bytes, so a bare "%PDF-" of 5 bytes is refused.
bool well_formed(Output kind, const fs::path& file) {
  if (kind == Output::None) return true;
  std::string bytes = util::read_whole_file(file).value_or("");
  if (kind == Output::Png) return bytes.size() >= 8 && bytes.starts_with(kPngSignature);
  return bytes.size() >= 512 && bytes.starts_with("%PDF-");
}

// The order is fixed: the presentation must exist before a slide is added, and both renderings
// need that slide.
std::vector<ProbeStep> probe_steps(const fs::path& folder) {
  const std::string pptx = (folder / "probe.pptx").string();
  const fs::path png = folder / "probe.png";
  const fs::path pdf = folder / "probe.pdf";
  const std::string json = "--json";
  return {
      {{"create", pptx, json}, "office_browser_probe_create_failed", Output::None, {}},
      {{"add", pptx, "/", "--type", "slide", json}, "office_browser_probe_add_failed", Output::None, {}},
      {{"view", pptx, "screenshot", "--render", "html", "--out", png.string(), json},
       "office_browser_probe_render_failed",
       Output::Png,
       png},
      {{"view", pptx, "pdf", "--out", pdf.string(), json}, "office_browser_probe_pdf_failed", Output::Pdf, pdf},
  };
}

// The first failing step's error text, or nothing when all passed.
runtime::Task<std::optional<std::string>> run_probe_steps(PreparedOfficeRuntime runtime, fs::path folder) {
  for (auto& step : probe_steps(folder)) {
    auto running = run_probe_command(runtime, step.args, folder);
    auto output = co_await std::move(running);
    // A run that could not be carried out gives its own error text; one that ran but failed, or
    // left a bad file, gives the step's code.
    if (!output) co_return output.error().display();
    if (!output->success || !well_formed(step.output, step.file)) co_return std::string(step.failure);
  }
  co_return std::nullopt;
}

// Steps 3 and 4 of the selection: an earlier managed choice, then an
// installed browser. The outcome when one passed.
runtime::Task<std::optional<OfficeBrowserStatus>> try_known_browsers(PreparedOfficeRuntime runtime) {
  // Both values are set only for a managed choice. A system browser sets the executable alone, so
  // on a later call it skips this branch and is searched for and probed again below.
  if (managed_browser_bin_dir() && active_browser_executable()) {
    auto probing = probe_with_officecli(runtime);
    if (const bool passed = co_await std::move(probing); passed) co_return managed_ready(false);
    // Clearing both values here keeps the old bin folder from staying set beside the system
    // browser chosen next.
    clear_active_browser();
  }
  if (auto system = find_system_chromium()) {
    // The choice has to be stored before the probe, because OfficeCLI runs take their browser from
    // the process-wide value.
    set_active_browser_executable(*system);
    auto probing = probe_with_officecli(runtime);
    if (const bool passed = co_await std::move(probing); passed) co_return system_ready();
    clear_active_browser();
  }
  co_return std::nullopt;
}

// Stores both values, which is what marks the choice as managed for later calls, and takes them
// back if the probe fails.
runtime::Task<bool> probe_managed(PreparedOfficeRuntime runtime, fs::path bin_dir, BrowserArtifact artifact) {
  set_active_browser_executable(executable_from_bin_dir(bin_dir, artifact));
  set_managed_browser_bin_dir(bin_dir);
  auto probing = probe_with_officecli(runtime);
  const bool passed = co_await std::move(probing);
  if (!passed) clear_active_browser();
  co_return passed;
}

runtime::Task<OfficeBrowserStatus> select_browser(const platform::Shell& shell, runtime::Runtime& rt,
                                                  std::optional<BrowserArtifact> artifact) {
  auto preparing = office_runtime::prepare_office_runtime();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return failed("office_runtime_unavailable");
  auto trying = try_known_browsers(*prepared);
  if (auto known = co_await std::move(trying)) co_return *known;
  // Only the managed build is left, which this build may not have.
  if (!artifact) co_return failed("office_browser_unsupported_target");

  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return failed("office_browser_app_data_unavailable");
  // An intact copy on disk saves the download. If it is damaged or its probe fails, control falls
  // through and the archive is installed afresh.
  if (auto installed = verify_installed(component_root(*data_dir, *artifact), *artifact)) {
    auto probing = probe_managed(*prepared, *installed, *artifact);
    if (const bool passed = co_await std::move(probing); passed) co_return managed_ready(false);
  }

  auto urls = artifact_urls(*artifact);
  auto downloading = download_archive_from_urls(std::move(urls), *data_dir, *artifact);
  auto archive = co_await std::move(downloading);
  // Errors from download and installation are reduced to one known code, so paths and system
  // messages in their text do not reach the status.
  if (!archive) co_return failed(stable_error_code(archive.error()));
  auto installing = install_archive(rt, *archive, *data_dir, *artifact);
  auto bin_dir = co_await std::move(installing);
  if (!bin_dir) co_return failed(stable_error_code(bin_dir.error()));
  auto probing = probe_managed(*prepared, *bin_dir, *artifact);
  // The flag tells the status that this call went through download and installation, unlike the
  // reuse of a copy found on disk.
  if (const bool passed = co_await std::move(probing); passed) co_return managed_ready(true);
  co_return failed("office_browser_post_install_probe_failed");
}

}  // namespace

OfficeBrowserStatus managed_ready(bool downloaded) {
  std::string message = downloaded
                            ? "未发现可用系统浏览器；受管 Chromium 已下载、校验并通过 OfficeCLI 真实截图和 PDF 导出验证。"
                            : "已安装的受管 Chromium 已通过 OfficeCLI 真实截图和 PDF 导出验证，无需重复下载。";
  return {"managed", std::move(message), std::string(kBrowserVersion), std::nullopt, true, downloaded};
}

OfficeBrowserStatus failed(std::string_view code) {
  return {"none", "Office 浏览器渲染环境未通过验证。", std::nullopt, std::string(code), false, false};
}

// The values passed to execute are named locals of this coroutine, so they live until the awaited
// run has ended, even where only references to them are held.
runtime::Task<Result<OfficeProcessOutput>> run_probe_command(PreparedOfficeRuntime runtime,
                                                             std::vector<std::string> args, fs::path cwd) {
  const std::optional<std::chrono::milliseconds> deadline = kProbeDeadline;
  const std::optional<fs::path> folder = std::move(cwd);
  const std::optional<std::string> no_input;
  auto running = office_runtime::execute(deadline, runtime.executable, args, folder, no_input);
  co_return co_await std::move(running);
}

// Works in a new folder with a random name, so probes of several processes do not meet. The
// verdict of the steps is kept aside until the document is closed and the folder deleted, so a
// failed probe cleans up like a good one. If the folder cannot be created, the browser counts as
// failed and no step runs.
runtime::Task<bool> probe_with_officecli(PreparedOfficeRuntime runtime) {
  const fs::path folder = fs::temp_directory_path() / ("orvane-office-browser-probe-" + util::new_uuid_v4());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return false;

  auto stepping = run_probe_steps(runtime, folder);
  auto failure = co_await std::move(stepping);

  const std::optional<std::chrono::milliseconds> close_deadline = kCloseDeadline;
  const std::vector<std::string> close_args{"close", (folder / "probe.pptx").string(), "--json"};
  const std::optional<fs::path> cwd = folder;
  const std::optional<std::string> no_input;
  auto closing = office_runtime::execute(close_deadline, runtime.executable, close_args, cwd, no_input);
  // The result is dropped on purpose: closing ends the work on the probe file but says nothing
  // about the browser. It comes before the folder is deleted because it still names that file and
  // runs in that folder.
  co_await std::move(closing);
  fs::remove_all(folder, ec);

  // Here an empty value means success, since run_probe_steps returns text only for a failure.
  if (!failure) co_return true;
  logging::warn("orvane::office_browser_runtime", "OfficeCLI browser capability probe failed",
                {{"event", "office_browser.probe_failed"}, {"error", *failure}});
  co_return false;
}

runtime::Task<OfficeBrowserStatus> ensure_office_browser(const platform::Shell& shell, runtime::Runtime& rt) {
  auto artifact = current_artifact();
  auto ensuring = ensure_office_browser_with(shell, rt, std::move(artifact));
  co_return co_await std::move(ensuring);
}

// Takes the artifact as a parameter, so a caller can supply another build or none at all. With
// none, known browsers are still tried before the target is reported as unsupported.
runtime::Task<OfficeBrowserStatus> ensure_office_browser_with(const platform::Shell& shell, runtime::Runtime& rt,
                                                              std::optional<BrowserArtifact> artifact) {
  auto locking = selection_lock().lock();
  // The guard lives until the selection has finished. A second caller waits here, then finds the
  // first one's choice and only has to probe it, instead of starting a download of its own.
  auto guard = co_await std::move(locking);
  auto selecting = select_browser(shell, rt, std::move(artifact));
  co_return co_await std::move(selecting);
}

}  // namespace orvane::office_browser_runtime
