// Component updates through the two plugin update commands, the readiness
// of the installed files, and the tool runner with the managed Python
// stand-in running the stand-in orvane_doc_ai package.
#include <gtest/gtest.h>

#include <signal.h>

#include "fakes/block_on.hpp"
#include "python_components/doc_ai_fixture.hpp"
#include "python_components/tool_runner.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = orvane::python_components;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;
using pc::testing::ComponentFiles;
using pc::testing::component_entries;

class DocAiComponentTest : public pc::testing::DocAiFixture {
 protected:
  // Calls an update command that should succeed. The value is dumped and parsed again to get plain
  // nlohmann::json, the type the expectations are written in. Without an answer the result is
  // null, so a comparison fails instead of crashing.
  json update_ok(const std::string& command) {
    auto answer = harness.call(command);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
    return answer ? json::parse(answer->value.dump()) : json();
  }
  // The counterpart for refusals: returns the message, or an empty string if the command succeeded
  // or its value is not text.
  std::string update_error(const std::string& command) {
    auto answer = harness.call(command);
    EXPECT_TRUE(answer && !answer->ok) << (answer ? answer->value.dump() : "");
    return answer && answer->value.is_string() ? answer->value.get<std::string>() : "";
  }
  orvane::Result<pc::PythonComponentToolOutput> run(std::string component, std::string tool, std::string argument) {
    // The label is copied before the call because component is moved in the same argument list,
    // where the order of evaluation is not fixed.
    std::string label = component;
    return orvane::fakes::block_on(harness.runtime(),
                                   pc::run_python_component_tool(harness.shell, std::move(component), std::move(label),
                                                                 std::move(tool), std::move(argument)));
  }
};

TEST_F(DocAiComponentTest, UpdateInstallsSkipsWhatIsCurrentAndReinstallsAMissingPythonFolder) {
  publish_both();
  EXPECT_EQ(update_ok("plugin_update_markitdown"),
            (json{{"component", "doc-ai"}, {"version", "1.0.0"}, {"target", "linux-x86_64"}, {"installed", true}}));
  // An ordered parse keeps the members as they stand in the file, so the list below checks their
  // order as well as their names.
  const auto metadata = nlohmann::ordered_json::parse(tb::read_text(component_dir("doc-ai") / "component.json"));
  std::vector<std::string> keys;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "version", "target", "python_path", "module", "sha256",
                                            "signature"}));
  EXPECT_EQ(metadata["python_path"], "python");
  EXPECT_EQ(metadata["module"], "orvane_doc_ai");
  EXPECT_FALSE(fs::exists(component_dir("doc-ai").string() + ".staging"));

  EXPECT_EQ(update_ok("plugin_update_markitdown")["installed"], false);
  // The count is still one after two updates, so the second saw the current version and did not
  // fetch the archive again.
  EXPECT_EQ(primary.count("/doc-ai.tar.gz"), 1u);
  // component.json stays and still names the current version. The update must look at the python
  // folder too, or it would skip a component that cannot run.
  fs::remove_all(component_dir("doc-ai") / "python");
  EXPECT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
  EXPECT_EQ(update_ok("plugin_update_paddleocr")["component"], "doc-ai-ocr");

  std::string text = tb::read_text(component_dir("doc-ai") / "component.json");
  auto changed = json::parse(text);
  // With this module value the record no longer counts as an installed component, even though the
  // files are all there.
  changed["module"] = "doc-ai";
  std::ofstream(component_dir("doc-ai") / "component.json") << changed.dump();
  EXPECT_FALSE(pc::installed_component_in_dir(data, "doc-ai", "linux-x86_64"));
}

TEST_F(DocAiComponentTest, RefusalsComeBeforeTheArchiveAndLeaveTheInstalledCopy) {
  const auto archive = tb::tar_gz(component_entries({}));
  // Just doc-ai is published, so the OCR update finds no entry for itself.
  publish({{"doc-ai", platform(archive, "/doc-ai.tar.gz")}});
  EXPECT_EQ(update_error("plugin_update_paddleocr"), "Python 组件 manifest 缺少 doc-ai-ocr");
  ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);

  auto blank = platform(archive, "/doc-ai.tar.gz");
  // A signature of blanks counts as none. The version is raised to 1.0.1 because an update to the
  // installed 1.0.0 would be skipped before the signature mattered.
  blank["signature"] = "  ";
  publish({{"doc-ai", blank}}, "1.0.1");
  EXPECT_EQ(update_error("plugin_update_markitdown"), "doc-ai 组件缺少签名");
  // Still the one download from the first install: the refusal came before the archive was asked
  // for.
  EXPECT_EQ(primary.count("/doc-ai.tar.gz"), 1u);

  auto unsafe = component_entries({});
  // From python the two ".." steps lead out of the component's folder, so unpacking this entry
  // would write x beside it.
  unsafe.push_back(tb::file("python/../../x", "x"));
  publish({{"doc-ai", platform(tb::tar_gz(unsafe), "/doc-ai-2.tar.gz")}}, "1.0.1");
  EXPECT_EQ(update_error("plugin_update_markitdown"), "Python 组件包包含不安全路径");
  // The refused archive left the earlier version in place, and the check below shows that no
  // staging folder remains.
  EXPECT_EQ(pc::installed_component_version(data, "doc-ai", "linux-x86_64"), "1.0.0");
  EXPECT_FALSE(fs::exists(component_dir("doc-ai").string() + ".staging"));
}

TEST_F(DocAiComponentTest, EnginesFileAndFoldersDecideReadiness) {
  struct Case {
    std::string engines;
    bool pdfium, office;
  };
  // PDF readiness needs an integer schemaVersion of at least 1, "pdf" spelled exactly "pdfium",
  // and pymupdfIncluded present and false. The versions 0 and 1.0 fail, and so does a missing
  // flag. Office readiness is judged separately: version 1 is too low, and docx, xlsx and pptx
  // must each name a writer that is a string and not blank. An additional "odt" does no harm. Text
  // that is cut off counts as neither.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"pdf":"pdfium","pymupdfIncluded":false})", true, false},
      {R"({"schemaVersion":1,"pdf":"pdfium"})", false, false},
      {R"({"schemaVersion":1,"pdf":"pdfium","pymupdfIncluded":true})", false, false},
      {R"({"schemaVersion":1,"pdf":"PDFium","pymupdfIncluded":false})", false, false},
      {R"({"schemaVersion":2,"pdf":"pdfium","pymupdfIncluded":false})", true, false},
      {R"({"schemaVersion":0,"pdf":"pdfium","pymupdfIncluded":false})", false, false},
      // The current component: both at once.
      {R"({"schemaVersion":2,"pdf":"pdfium","pymupdfIncluded":false,"officeWriters":{"docx":"a","xlsx":"b","pptx":"c"}})",
       true, true},
      {R"({"schemaVersion":1.0,"pdf":"pdfium","pymupdfIncluded":false})", false, false},
      {R"({"schemaVersion":2,"officeWriters":{"docx":"a","xlsx":"b","pptx":"c","odt":"d"}})", false, true},
      {R"({"schemaVersion":2,"officeWriters":{"docx":"a","xlsx":"  ","pptx":"c"}})", false, false},
      {R"({"schemaVersion":2,"officeWriters":{"docx":"a","xlsx":1,"pptx":"c"}})", false, false},
      {R"({"schemaVersion":1,"officeWriters":{"docx":"a","xlsx":"b","pptx":"c"}})", false, false},
      {R"({"schemaVersion":2,"office)", false, false},
  };
  // With nothing installed the question still has an answer, false, and not an error.
  EXPECT_EQ(pc::installed_doc_ai_pdfium_ready(harness.shell).value(), false);
  for (const auto& c : cases) {
    // Each case publishes the same version, so the old copy must go first; otherwise the update
    // would skip the install and the previous engines text would be judged again.
    fs::remove_all(component_dir("doc-ai"));
    ComponentFiles files;
    files.engines = c.engines;
    const auto archive = tb::tar_gz(component_entries(files));
    publish({{"doc-ai", platform(archive, "/doc-ai.tar.gz")}});
    ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
    EXPECT_EQ(pc::installed_doc_ai_pdfium_ready(harness.shell).value(), c.pdfium) << c.engines;
    EXPECT_EQ(pc::installed_doc_ai_office_packages_ready(harness.shell).value(), c.office) << c.engines;
  }
  const fs::path python = component_dir("doc-ai") / "python";
  fs::remove_all(python / "openpyxl");
  std::ofstream(python / "openpyxl") << "not a folder";
  EXPECT_EQ(pc::installed_doc_ai_office_packages_ready(harness.shell).value(), false);

  // Installs the OCR component without its models, so that the folders can be filled by hand
  // below.
  ComponentFiles no_models;
  no_models.models = false;
  publish({{"doc-ai-ocr", platform(tb::tar_gz(component_entries(no_models)), "/ocr.tar.gz")}});
  ASSERT_EQ(update_ok("plugin_update_paddleocr")["installed"], true);
  const fs::path models = component_dir("doc-ai-ocr") / "python" / "models";
  fs::create_directories(models / "docling");
  fs::create_directories(models / "paddleocr");
  std::ofstream(models / "paddleocr" / "m") << "m";
  // Both folders exist by now, but docling is empty, and an empty folder does not count as a
  // model.
  EXPECT_EQ(pc::installed_doc_ai_ocr_models_ready(harness.shell).value(), false);
  std::ofstream(models / "docling" / "m") << "m";
  EXPECT_EQ(pc::installed_doc_ai_ocr_models_ready(harness.shell).value(), true);
}

TEST_F(DocAiComponentTest, TheRunnerStartsOnlyTheManagedInterpreterWithTheComponentsOwnEnvironment) {
  publish_both();
  ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
  // A usable interpreter on PATH is never taken in place of the managed one.
  const fs::path bin = dir.path() / "bin";
  // This interpreter writes its arguments here when started, so the file's absence proves it was
  // left alone.
  const fs::path path_log = dir.path() / "path-python.log";
  orvane::python_runtime::testing::write_executable(
      bin / "python3", orvane::python_runtime::testing::stand_in_script({"3.13.0", true, "", path_log.string()}));
  orvane::testing::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  // This value and the key below belong to the calling process. The tool must see its own
  // PYTHONPATH in place of the first and nothing of the second.
  orvane::testing::ScopedEnv pythonpath{"PYTHONPATH", "/elsewhere"};
  orvane::testing::ScopedEnv secret{"ORVANE_TEST_PROVIDER_KEY", "sk-secret"};
  // Asked before any managed Python is installed. The answer is an error, although a working
  // python3 stands first on PATH.
  auto missing = run("doc-ai", "health", "health");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Orvane 专用 Python Runtime 未安装，请先在设置里启用运行环境");
  EXPECT_FALSE(fs::exists(path_log));

  const fs::path args_log = dir.path() / "managed.log";
  const auto interpreter = install_python({"3.12.7", true, "", args_log.string()});
  auto health = orvane::fakes::block_on(harness.runtime(), pc::run_doc_ai_office_health(harness.shell));
  ASSERT_TRUE(health.has_value()) << health.error().display();
  EXPECT_TRUE(health->success);
  // One argument per line. "-S" keeps Python from importing site, so site-packages is not added to
  // the module path. Then come the module, the tool name and the tool's argument; the office
  // health check passes "health" for both.
  EXPECT_EQ(tb::read_text(args_log), "-S\n-m\norvane_doc_ai\nhealth\nhealth\n");

  // The argument "describe" makes the package report the environment and flags it was started
  // with.
  auto described = run("doc-ai", "markitdown", "describe");
  ASSERT_TRUE(described.has_value());
  auto report = json::parse(described->stdout_bytes);
  const std::string python = (component_dir("doc-ai") / "python").string();
  // Equality, not containment: the caller's "/elsewhere" must not be left in the value.
  EXPECT_EQ(report["env"]["PYTHONPATH"], python);
  EXPECT_EQ(report["env"]["DOCLING_ARTIFACTS_PATH"], python + "/models/docling");
  EXPECT_EQ(report["env"]["HF_HUB_OFFLINE"], "1");
  EXPECT_FALSE(report["env"].contains("ORVANE_TEST_PROVIDER_KEY"));
  EXPECT_EQ(report["no_site"], 1);

  // The text arrives as one argument with its blank and quotes intact, so no shell splits it on
  // the way.
  auto quoted = run("doc-ai", "pdf-text", "-x \"y z\"");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(json::parse(quoted->stdout_bytes)["argument"], "-x \"y z\"");

  // A tool that exits with a failure code still gives a result, with success false and both
  // streams kept. An error is for runs that could not be carried out, such as a missing
  // interpreter or a timeout.
  auto failing = run("doc-ai", "xlsx-read", "fail:2");
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE(failing->success);
  EXPECT_EQ(failing->stdout_bytes, "xlsx-read out\n");
  EXPECT_EQ(failing->stderr_bytes, "xlsx-read failed\n");

  // doc-ai-ocr was published but not installed, and the managed Python is present by now, so the
  // error is about the component.
  auto ocr = orvane::fakes::block_on(harness.runtime(), pc::run_doc_ai_paddleocr(harness.shell, "x"));
  ASSERT_FALSE(ocr.has_value());
  EXPECT_EQ(ocr.error().display(), "doc-ai-ocr 组件未安装，请先更新组件");
  EXPECT_FALSE(fs::exists(path_log));
  (void)interpreter;
}

TEST_F(DocAiComponentTest, AToolPastItsLimitIsKilled) {
  publish_both();
  ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
  install_python();
  // The tool sleeps 30 seconds against a limit of 1.5, so the limit must be what ends it.
  pc::set_tool_timeout_for_tests(std::chrono::milliseconds(1500));
  auto slow = run("doc-ai", "docling", "sleep:30");
  // Put back before the first fatal check. A failing ASSERT returns at once and would leave the
  // short limit set for later tests in this process.
  pc::set_tool_timeout_for_tests(std::chrono::seconds(120));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().display(), "docling 转换超时");
  std::string survivors;
  // Looks for a process whose command line holds both this test's data folder and the sleep
  // argument. The folder is unique to the test, so a similar process from elsewhere does not
  // count. Finding none shows that the tool was ended and not merely abandoned.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string text = orvane::testing::read_file(entry.path() / "cmdline");
    if (text.find(data.string()) != std::string::npos && text.find("sleep:30") != std::string::npos)
      survivors += text + "\n";
  }
  EXPECT_EQ(survivors, "");
}

TEST_F(DocAiComponentTest, TheAgentGetsTheDocAiEnvironmentOnlyWhenTheOfficePackagesAreReady) {
  ComponentFiles not_ready;
  not_ready.packages = false;
  publish({{"doc-ai", platform(tb::tar_gz(component_entries(not_ready)), "/doc-ai.tar.gz")}});
  ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
  EXPECT_EQ(pc::agent_doc_ai_env_for_app(harness.shell).value(), std::nullopt);
  const auto interpreter = install_python();
  // Asked again with the interpreter installed: Python alone is not enough while the office
  // packages are missing.
  EXPECT_EQ(pc::agent_doc_ai_env_for_app(harness.shell).value(), std::nullopt);

  publish_both({}, {});
  // The complete component has the same version as the one in place, so without this removal the
  // update would skip it.
  fs::remove_all(component_dir("doc-ai"));
  ASSERT_EQ(update_ok("plugin_update_markitdown")["installed"], true);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Compared as a list, so the order of the variables is fixed too. They name the interpreter, the
  // component's python folder and the module to run.
  EXPECT_EQ(pc::agent_doc_ai_env_for_app(harness.shell).value(),
            (Pairs{{"ORVANE_DOC_AI_PYTHON", interpreter.string()},
                   {"ORVANE_DOC_AI_PYTHONPATH", (component_dir("doc-ai") / "python").string()},
                   {"ORVANE_DOC_AI_MODULE", "orvane_doc_ai"}}));
}

}  // namespace
