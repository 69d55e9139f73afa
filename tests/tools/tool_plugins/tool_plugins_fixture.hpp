// The application started for real in a temporary data directory, with one
// project added through the project command, the cache folder in the
// temporary directory, and helpers that call the tool-plugin tools through
// the registry. The Python stand-ins come from the doc-ai fixture; the
// OfficeCLI stand-in is installed on demand as the shipped runtime 1.0.141.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "fakes/block_on.hpp"
#include "office_runtime/manifest.hpp"
#include "office_runtime/office_test_files.hpp"
#include "office_runtime/preparation.hpp"
#include "python_components/doc_ai_fixture.hpp"
#include "startup/setup_hook_support.hpp"
#include "storage/engine.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::tools::tool_plugins::testing {

namespace fs = std::filesystem;

// What the sandbox answers for a path outside every added project.
inline const std::string kOutsideProject = "安全沙箱违规: 路径不在已添加的本地项目内";

class ToolPluginsFixture : public python_components::testing::DocAiFixture {
 protected:
  void SetUp() override {
    DocAiFixture::SetUp();
    fs::create_directories(project);
    fs::create_directories(outside);
    startup::testing::run_setup_hook_on(harness);
    ASSERT_TRUE(startup::testing::handed_over(harness)) << "start-up never handed over";
    registry = harness.state.get<registry::ToolRegistry>();
    ASSERT_TRUE(registry);
    auto added = harness.call("project_context_add_project", {{"path", project.string()}});
    ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "unknown command");
  }
  void TearDown() override {
    // The prepared runtime is process-wide: leave it empty for other tests.
    fakes::block_on(harness.runtime(), []() -> runtime::Task<bool> {
      auto& cache = office_runtime::prepared_runtime_cache();
      auto guard = co_await cache.lock.write();
      cache.value.reset();
      co_return true;
    }());
    DocAiFixture::TearDown();
  }

  ToolResult execute(const std::string& name, nlohmann::json args) {
    std::string call_id = "call-1";
    auto result = fakes::block_on(harness.runtime(), registry->execute(name, call_id, std::move(args)));
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result ? *result : ToolResult{};
  }
  nlohmann::json call_ok(const std::string& name, nlohmann::json args) {
    auto result = execute(name, args);
    EXPECT_TRUE(result.success) << name << " " << args.dump() << ": " << result.error.value_or("");
    return result.output;
  }
  std::string call_error(const std::string& name, nlohmann::json args) {
    auto result = execute(name, args);
    EXPECT_FALSE(result.success) << name << " " << args.dump() << ": " << result.output.dump();
    return result.error.value_or("");
  }

  // Both components installed through the update commands, and the managed
  // interpreter stand-in.
  void install_doc_ai() {
    publish_both();
    for (const char* command : {"plugin_update_markitdown", "plugin_update_paddleocr"}) {
      auto answer = harness.call(command);
      ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : command);
    }
    install_python();
  }
  // The stand-in's fixed answer for one tool of one component.
  void component_answer(const std::string& component, const std::string& tool, const std::string& bytes) {
    office_runtime::testing::write(component_dir(component) / "python" / "orvane_doc_ai" / (tool + ".out"), bytes);
  }
  // The tools one component ran, one a line.
  std::string component_runs(const std::string& component) {
    auto log = component_dir(component) / "python" / "orvane_doc_ai" / "runs.log";
    return fs::exists(log) ? office_runtime::testing::read(log) : std::string();
  }
  // Both components' runs, doc-ai first.
  std::string component_runs() { return component_runs("doc-ai") + component_runs("doc-ai-ocr"); }

  // The OfficeCLI stand-in as the shipped, verified runtime.
  void install_officecli() {
    const fs::path root = dir.path() / "resources" / "office-runtime";
    const fs::path exe = root / "linux-x64" / "officecli";
    office_runtime::testing::write(
        exe, office_runtime::testing::read(orvane::testing::tests_dir() / "fakes" / "fake_officecli.sh"));
    fs::permissions(exe, fs::perms::owner_all);
    const std::string license = "Apache License\n";
    office_runtime::testing::write(root / "LICENSE.OfficeCLI", license);
    const std::string bytes = office_runtime::testing::read(exe);
    nlohmann::ordered_json manifest = {
        {"schemaVersion", 1},
        {"runtimeVersion", "1.0.141"},
        {"target", "linux-x64"},
        {"executable", "officecli"},
        {"sha256", util::sha256_hex(bytes)},
        {"size", bytes.size()},
        {"sourceUrl", std::string(office_runtime::kSourceRepository) + "/releases/tag/v1.0.141"},
        {"sourceRepository", office_runtime::kSourceRepository},
        {"license", "Apache-2.0"},
        {"licenseFile", "../LICENSE.OfficeCLI"},
        {"licenseSha256", util::sha256_hex(license)},
        {"autoUpdate", false},
    };
    office_runtime::testing::write(root / "linux-x64" / "office-runtime.json", manifest.dump());
  }
  // The stand-in's runs since the last call, each its arguments joined by " ".
  std::vector<std::string> officecli_runs() {
    std::vector<std::string> runs;
    std::istringstream lines(office_runtime::testing::read(officecli_log));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--- run") runs.emplace_back();
      else if (line.starts_with("arg:") && !runs.empty()) runs.back() += (runs.back().empty() ? "" : " ") + line.substr(4);
    }
    fs::remove(officecli_log);
    std::erase(runs, "--version");
    return runs;
  }

  std::shared_ptr<orvane::testing::LogCapture> logs = orvane::testing::capture_logs();
  fs::path project = dir.path() / "project";
  fs::path outside = dir.path() / "outside";
  fs::path cache_home = dir.path() / "cache";
  fs::path cache_dir = cache_home / "com.orvanix.desktop";
  fs::path officecli_log = dir.path() / "officecli.log";
  std::shared_ptr<registry::ToolRegistry> registry;

 private:
  orvane::testing::ScopedEnv github_{"ORVANE_GITHUB_API_URL", orvane::testing::kClosedGithubApi};
  orvane::testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_home.string()};
  orvane::testing::ScopedEnv resources_{"ORVANE_RESOURCE_DIR", (dir.path() / "resources").string()};
  orvane::testing::ScopedEnv version_{"FAKE_OFFICECLI_VERSION", "1.0.141"};
  orvane::testing::ScopedEnv record_{"FAKE_OFFICECLI_RECORD", officecli_log.string()};
};

}  // namespace orvane::tools::tool_plugins::testing
