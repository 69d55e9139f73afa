// The Office environment check through the dispatcher: the default Python
// preparation against the managed Python stand-in and installed components,
// the stand-in OfficeCLI, and the browser choice proved with Debian's
// Chromium and the real exporter.
#include <gtest/gtest.h>

#include "office_browser_runtime/browser_locations.hpp"
#include "office_runtime/office_capability_fixture.hpp"
#include "python_runtime/probe.hpp"
#include "util/time.hpp"

namespace orvane::office_runtime {
namespace {

namespace fs = std::filesystem;
using ipc::AnswerJson;
using orvane::testing::ScopedEnv;

// Runs the environment check through the dispatcher and examines its report, which holds an
// overall result, a time and a list of single checks. Each test installs a different set of parts
// and then calls check, and by_id lets it pick results by name. The active browser is process-wide
// state, so SetUp and TearDown both clear it to keep one test's choice from serving the next. The
// environment fields take effect before SetUp runs; they keep temporary files inside the test
// folder and point both download manifests at a loopback address.
class EnvironmentCheckTest : public testing::OfficeCapabilityFixture {
 protected:
  void SetUp() override {
    OfficeCapabilityFixture::SetUp();
    // TMPDIR already names this folder, but setting the variable does not create it, so it must be
    // made before a check needs temporary space.
    fs::create_directories(dir_ / "tmp");
    office_browser_runtime::clear_active_browser();
  }
  void TearDown() override {
    office_browser_runtime::clear_active_browser();
    OfficeCapabilityFixture::TearDown();
  }

  AnswerJson check() {
    auto answer = harness.call("office_environment_check");
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->value : AnswerJson();
  }
  static std::map<std::string, AnswerJson> by_id(const AnswerJson& report) {
    std::map<std::string, AnswerJson> out;
    // A repeated id would overwrite the earlier entry, and the order is lost, so tests of order
    // and count read the report itself. Looking up an absent id later adds a null value, which
    // then fails its comparison.
    for (const auto& c : report["checks"]) out[c["id"]] = c;
    return out;
  }
  std::string doc_ai_runs() const {
    auto log = python_components::component_target_dir(data(), "doc-ai", "linux-x86_64") / "python" /
               "orvane_doc_ai" / "runs.log";
    // An absent log reads as empty text, so a component that never ran and one that ran without a
    // health call both satisfy a search that expects no match.
    return fs::exists(log) ? testing::read(log) : "";
  }

  ScopedEnv exporter_{"ORVANE_OFFICE_PDF_EXPORTER_BIN", orvane::testing::binary_path().string()};
  ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").string()};
  // An empty optional unsets the variable, so a browser configured on the machine running the
  // tests does not decide the choice.
  ScopedEnv browser_{"ORVANE_OFFICE_BROWSER_BIN", std::nullopt};
  ScopedEnv components_{"ORVANE_PYTHON_COMPONENT_MANIFEST", "http://127.0.0.1:9/components.json"};
  ScopedEnv python_manifest_{"ORVANE_PYTHON_RUNTIME_MANIFEST", "http://127.0.0.1:9/latest.json"};
  // Despite its name, this field unsets http_proxy, so that requests to the loopback manifests are
  // not sent through a proxy.
  ScopedEnv no_proxy_{"http_proxy", std::nullopt};
};

TEST_F(EnvironmentCheckTest, PreparedMachineWithChromiumPassesEveryCheck) {
  install_office();
  install_python();
  // Unlike install_everything, this gives doc-ai the engines file that lists the three Office
  // writers beside PDFium.
  install_component("doc-ai", {.engines = testing::kCurrentEngines}, "2.0.0");
  install_component("doc-ai-ocr", {}, "3.0.0");
  auto report = check();

  std::vector<std::string> ids, report_keys, check_keys;
  for (const auto& c : report["checks"]) ids.push_back(c["id"]);
  for (const auto& [key, value] : report.items()) report_keys.push_back(key);
  for (const auto& [key, value] : report["checks"][0].items()) check_keys.push_back(key);
  // A successful run has seven checks in this order. The office-preparation entry is absent here
  // and appears as an eighth in the failing test below.
  EXPECT_EQ(ids, (std::vector<std::string>{"officecli", "office-skills", "managed-python", "python-office", "pdfium",
                                           "office-ocr", "office-browser-render"}))
      << report.dump(1);
  EXPECT_EQ(report_keys, (std::vector<std::string>{"ok", "checkedAt", "checks"}));
  EXPECT_EQ(check_keys, (std::vector<std::string>{"id", "ok", "required", "message"}));
  const std::string checked_at = report["checkedAt"];
  EXPECT_TRUE(checked_at.ends_with("+00:00") && util::parse_rfc3339(checked_at)) << checked_at;

  auto checks = by_id(report);
  for (const auto& id : ids) {
    EXPECT_EQ(checks[id]["required"], true);
    EXPECT_EQ(checks[id]["ok"], true) << checks[id].dump();
  }
  EXPECT_EQ(checks["officecli"]["message"], "OfficeCLI 1.0.27 ready");
  EXPECT_EQ(checks["office-skills"]["message"], "DOCX/XLSX/PPTX/PDF routing skills ready");
  EXPECT_EQ(checks["python-office"]["message"], "python-docx, openpyxl, python-pptx and PDFium imports passed");
  EXPECT_EQ(checks["office-ocr"]["message"], "PaddleOCR ready");
  // The text says that an existing system browser passed a real OfficeCLI screenshot and PDF
  // export and that no download is needed, so it also shows which kind of browser was chosen.
  EXPECT_EQ(checks["office-browser-render"]["message"],
            "现有系统浏览器已通过 OfficeCLI 真实截图和 PDF 导出验证，无需下载。");
  EXPECT_EQ(report["ok"], true);
}

TEST_F(EnvironmentCheckTest, MissingManifestAndMissingPackagesFailTheirChecks) {
  install_office();
  install_python();
  install_component("doc-ai", {.packages = false});
  install_component("doc-ai-ocr", {});
  // The program, its licence and the skills stay in place, so the missing manifest alone accounts
  // for the OfficeCLI failure.
  fs::remove(resources() / "office-runtime" / "linux-x64" / "office-runtime.json");
  auto report = check();
  auto checks = by_id(report);

  // The code is searched for within the message, which may hold further text around it.
  EXPECT_NE(checks["officecli"]["message"].get<std::string>().find("office_runtime_manifest_missing"),
            std::string::npos);
  EXPECT_EQ(checks["officecli"]["ok"], false);
  // The browser check fails along with OfficeCLI, because its proof includes a screenshot made
  // through OfficeCLI.
  EXPECT_EQ(checks["office-browser-render"]["ok"], false);
  EXPECT_EQ(checks["office-browser-render"]["message"], "Office 浏览器渲染环境未通过验证。");
  EXPECT_EQ(checks["python-office"]["message"], "managed Python Office package set is missing or unhealthy");
  EXPECT_EQ(doc_ai_runs().find("health"), std::string::npos) << "no health run without the packages";
  // The count must be certain before index 7 is read: seven regular checks plus the
  // office-preparation entry at the end.
  ASSERT_EQ(report["checks"].size(), 8u);
  EXPECT_EQ(report["checks"][7]["id"], "office-preparation");
  EXPECT_EQ(report["checks"][7]["ok"], false);
  EXPECT_EQ(report["ok"], false);
}

TEST_F(EnvironmentCheckTest, OnlyAnotherPythonFailsTheManagedPythonCheck) {
  install_office();
  python_runtime::testing::write_executable(dir_ / "bin" / "python3", python_runtime::testing::stand_in_script({}));
  ScopedEnv path{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")};
  auto report = check();
  auto python = fakes::block_on(harness.runtime(), python_runtime::check_python_runtime(harness.shell));
  ASSERT_TRUE(python) << python.error().display();
  // Without a usable system Python the managed-python check could fail for lack of any Python.
  // Ready here shows that it fails because the Python found is not the managed one.
  ASSERT_EQ(python->status, python_runtime::PythonRuntimeStatusKind::Ready) << "a system Python is required";
  // The message is the one from the Python status, passed on unchanged even though that status is
  // Ready.
  EXPECT_EQ(by_id(report)["managed-python"],
            AnswerJson({{"id", "managed-python"}, {"ok", false}, {"required", true}, {"message", python->message}}));
}

}  // namespace
}  // namespace orvane::office_runtime
