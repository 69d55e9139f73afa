// The browser selection proved by real runs: the stand-in OfficeCLI draws its
// screenshot with Debian's Chromium and exports its PDF through the real
// exporter (build/orvane in its plug-in mode); the managed build is the zip
// made at test time, whose executable runs that Chromium, served by the
// loopback download store.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <sstream>

#include "fakes/block_on.hpp"
#include "fakes/fake_download_store.hpp"
#include "fakes/fake_shell.hpp"
#include "office_browser_runtime/browser_archive.hpp"
#include "office_browser_runtime/browser_locations.hpp"
#include "office_browser_runtime/selection.hpp"
#include "office_runtime/office_resources.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace orvane::office_browser_runtime {
namespace {

namespace fs = std::filesystem;
using fakes::FakeDownloadStore;
using office_runtime::testing::write;
using orvane::testing::ScopedEnv;

// Runs the whole browser selection against a private data folder, resource folder and temporary
// folder, and checks the returned status together with the process-wide choice it leaves behind. A
// selection prepares the office runtime, probes a candidate by a screenshot and a PDF export, and
// turns to the managed build when the candidate fails. The active browser and the prepared runtime
// outlive a single test, so both are reset before and after each one. Environment guards steer the
// search, the exporter and the downloads.
class BrowserSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR already points here, but the folder itself must exist before anything creates a probe
    // folder in it.
    fs::create_directories(tmp());
    office_runtime::testing::install_office_runtime(dir_ / "resources");
    office_runtime::testing::forget_prepared_runtime(rt_);
    clear_active_browser();
    shell_.data_dir = dir_ / "data";
  }
  void TearDown() override {
    clear_active_browser();
    office_runtime::testing::forget_prepared_runtime(rt_);
    fs::remove_all(dir_);
  }

  fs::path tmp() const { return dir_ / "tmp"; }
  // Probe folders are made under TMPDIR, so one still present after a run means that a probe did
  // not clean up after itself.
  bool probe_folders_left() const {
    for (const auto& entry : fs::directory_iterator(tmp()))
      if (entry.path().filename().string().starts_with("orvane-office-browser-probe-")) return true;
    return false;
  }

  // Passing no artifact stands for a target without a managed build, so the result then depends on
  // the browser search alone.
  OfficeBrowserStatus ensure(std::optional<BrowserArtifact> artifact) {
    return fakes::block_on(rt_, ensure_office_browser_with(shell_, rt_, std::move(artifact)));
  }
  // Calls the probe directly, without selection, so a test must set the active browser first. A
  // runtime that cannot be prepared fails the test and counts as a failed probe.
  bool probe() {
    auto prepared = fakes::block_on(rt_, office_runtime::prepare_office_runtime());
    EXPECT_TRUE(prepared) << prepared.error().display();
    return prepared && fakes::block_on(rt_, probe_with_officecli(*prepared));
  }
  fs::path not_a_browser() {
    write(dir_ / "not-a-browser.txt", "plain text\n");
    return dir_ / "not-a-browser.txt";
  }

  // Must stay first: the guards below build their values from this path while the fixture is being
  // constructed.
  fs::path dir_ = orvane::testing::unique_temp_dir("office-browser-selection");
  runtime::Runtime rt_{2, 1};
  orvane::testing::FakeShell shell_;
  ScopedEnv resources_{"ORVANE_RESOURCE_DIR", (dir_ / "resources").string()};
  ScopedEnv exporter_{"ORVANE_OFFICE_PDF_EXPORTER_BIN", orvane::testing::binary_path().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
  ScopedEnv browser_{"ORVANE_OFFICE_BROWSER_BIN", std::nullopt};
  ScopedEnv no_proxy_{"http_proxy", std::nullopt};
};

TEST_F(BrowserSelectionTest, InstalledChromiumPassesTheRealProbe) {
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/chromium")) << "Debian's chromium is required";
  auto system = find_system_chromium();
  ASSERT_TRUE(system);
  // With no artifact there is nothing to download, so success can come only from the browser
  // already installed.
  auto status = ensure(std::nullopt);
  EXPECT_EQ(status, (OfficeBrowserStatus{"system", "现有系统浏览器已通过 OfficeCLI 真实截图和 PDF 导出验证，无需下载。",
                                         std::nullopt, std::nullopt, true, false}));
  EXPECT_EQ(active_browser_executable(), system);
  EXPECT_FALSE(managed_browser_bin_dir());
  EXPECT_FALSE(probe_folders_left());
}

TEST_F(BrowserSelectionTest, NoWorkingBrowserDownloadsInstallsAndProvesTheManagedBuild) {
  auto logs = orvane::testing::capture_logs();
  // The override takes the place of the search: only this file is probed, and the installed
  // Chromium is not tried after it fails.
  ScopedEnv junk{"ORVANE_OFFICE_BROWSER_BIN", not_a_browser().string()};
  const std::string zip = testing::zip_bytes(testing::browser_entries());
  FakeDownloadStore store(rt_.executor(), zip);
  ScopedEnv url{"ORVANE_OFFICE_BROWSER_URL", store.url()};

  auto first = ensure(testing::artifact_for(zip));
  // True marks a build downloaded during this call; the second selection below must report false.
  EXPECT_EQ(first, managed_ready(true));
  EXPECT_EQ(first.message, "未发现可用系统浏览器；受管 Chromium 已下载、校验并通过 OfficeCLI 真实截图和 PDF 导出验证。");
  auto failed_probes = logs->with_message("OfficeCLI browser capability probe failed");
  ASSERT_EQ(failed_probes.size(), 1u);
  EXPECT_EQ(failed_probes[0].text("event"), "office_browser.probe_failed");
  EXPECT_EQ(failed_probes[0].text("error"), "office_browser_probe_render_failed");
  const fs::path bin = dir_ / "data" / "runtimes" / "office-browser" / "151.0.7922.47" / "linux-x64" /
                       "chrome-headless-shell-linux64";
  EXPECT_EQ(managed_browser_bin_dir(), bin);
  EXPECT_EQ(active_browser_executable(), bin / "chromium");
  EXPECT_EQ(store.ranges().size(), 1u);

  // The earlier managed choice is probed again, with no download.
  auto second = ensure(testing::artifact_for(zip));
  EXPECT_EQ(second, managed_ready(false));
  EXPECT_EQ(second.message, "已安装的受管 Chromium 已通过 OfficeCLI 真实截图和 PDF 导出验证，无需重复下载。");
  EXPECT_EQ(store.ranges().size(), 1u);
  // The override still names the text file, so a new search would have probed it and raised the
  // count to 2.
  EXPECT_EQ(logs->with_message("OfficeCLI browser capability probe failed").size(), 1u) << "no search was probed";
  EXPECT_FALSE(probe_folders_left());
}

TEST_F(BrowserSelectionTest, OverlappingSelectionsRunOneAfterTheOther) {
  // Makes the fake OfficeCLI log each run, so the order of the two selections can be read back
  // afterwards.
  ScopedEnv record{"FAKE_OFFICECLI_RECORD", (dir_ / "runs.log").string()};
  std::optional<BrowserArtifact> none;
  auto first = boost::asio::co_spawn(rt_.executor(), ensure_office_browser_with(shell_, rt_, none),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt_.executor(), ensure_office_browser_with(shell_, rt_, none),
                                      boost::asio::use_future);
  // Both futures are waited for before the log is read; until then either selection could still be
  // adding runs.
  EXPECT_EQ(first.get().source, "system");
  EXPECT_EQ(second.get().source, "system");

  // The command word of every OfficeCLI run, in the order they started.
  std::vector<std::string> words;
  std::istringstream lines(office_runtime::testing::read(dir_ / "runs.log"));
  bool next_is_word = false;
  for (std::string line; std::getline(lines, line);) {
    // The line after "--- run" holds the first argument: "--- run" followed by "arg:create" yields
    // "create", the four characters of "arg:" being cut off. Version checks are left out because
    // they are not steps of a probe.
    if (next_is_word && line != "arg:--version") words.push_back(line.substr(4));
    next_is_word = line == "--- run";
  }
  // The third "view" is the exporter's own rendering for the PDF.
  const std::vector<std::string> one_probe = {"create", "add", "view", "view", "view", "close"};
  std::vector<std::string> two_probes = one_probe;
  two_probes.insert(two_probes.end(), one_probe.begin(), one_probe.end());
  // Overlapping probes would mix their words, for instance "create", "create", "add"; one complete
  // sequence after the other shows that the selections were serialised.
  EXPECT_EQ(words, two_probes);
}

TEST_F(BrowserSelectionTest, FailuresBeforeTheManagedBuild) {
  // Makes the search fail in each step below, so every selection has to go on towards the managed
  // build.
  ScopedEnv junk{"ORVANE_OFFICE_BROWSER_BIN", not_a_browser().string()};
  EXPECT_EQ(ensure(std::nullopt), failed("office_browser_unsupported_target"));
  EXPECT_FALSE(active_browser_executable());

  // Without a data folder there is no place to install to, which is reported before any download.
  shell_.data_dir.clear();
  EXPECT_EQ(ensure(testing::artifact_for("zip")).error_code, "office_browser_app_data_unavailable");
  EXPECT_FALSE(active_browser_executable());
  EXPECT_FALSE(managed_browser_bin_dir());

  shell_.data_dir = dir_ / "data";
  // The empty value is used as the only URL, so the download fails without going to the public
  // address.
  ScopedEnv url{"ORVANE_OFFICE_BROWSER_URL", ""};
  auto status = ensure(testing::artifact_for("zip"));
  EXPECT_EQ(status.error_code, "office_browser_download_failed");
  EXPECT_EQ(status.message, "Office 浏览器渲染环境未通过验证。");

  fs::remove(dir_ / "resources" / "office-runtime" / "linux-x64" / "office-runtime.json");
  // Earlier selections have already prepared the runtime; without this reset the deleted manifest
  // could go unnoticed.
  office_runtime::testing::forget_prepared_runtime(rt_);
  EXPECT_EQ(ensure(std::nullopt).error_code, "office_runtime_unavailable");
}

TEST_F(BrowserSelectionTest, ProbeAcceptsOnlyWellFormedOutputs) {
  auto logs = orvane::testing::capture_logs();
  set_active_browser_executable(fs::path("/usr/bin/chromium"));
  // Eight bytes, none of them zero, so the literal converts to a string in full. The short file
  // keeps only seven.
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  write(dir_ / "short.png", png_signature.substr(0, 7));
  write(dir_ / "good.png", png_signature + "rest");
  // The header is 5 bytes long: 5 + 506 = 511 falls one short of the accepted size, and 5 + 507 =
  // 512 just reaches it.
  write(dir_ / "511.pdf", "%PDF-" + std::string(506, 'x'));
  write(dir_ / "512.pdf", "%PDF-" + std::string(507, 'x'));
  struct Case {
    std::string png, pdf;
    bool passes;
    std::string error;
  } cases[] = {
      {"short.png", "512.pdf", false, "office_browser_probe_render_failed"},
      {"good.png", "511.pdf", false, "office_browser_probe_pdf_failed"},
      {"good.png", "512.pdf", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.png + " " + c.pdf);
    ScopedEnv png{"FAKE_OFFICECLI_SCREENSHOT_FILE", (dir_ / c.png).string()};
    ScopedEnv pdf{"FAKE_OFFICECLI_PDF_FILE", (dir_ / c.pdf).string()};
    // The capture spans all the cases, so each one is judged by how many warnings it adds: one for
    // a failure, none for a pass.
    auto before = logs->with_message("OfficeCLI browser capability probe failed").size();
    EXPECT_EQ(probe(), c.passes);
    auto warnings = logs->with_message("OfficeCLI browser capability probe failed");
    ASSERT_EQ(warnings.size(), before + (c.passes ? 0 : 1));
    if (!c.passes) {
      EXPECT_EQ(warnings.back().text("error"), c.error);
    }
    EXPECT_FALSE(probe_folders_left());
  }
}

}  // namespace
}  // namespace orvane::office_browser_runtime
