// The OfficeCLI runner through real children: deadlines that take the whole
// group down, exit states, input, output decoding, the environment OfficeCLI
// gets, JSON answers and the stable error codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes/block_on.hpp"
#include "office_browser_runtime/browser_locations.hpp"
#include "office_runtime/office_test_files.hpp"
#include "office_runtime/process_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orvane::office_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using namespace office_runtime::testing;

// Each test gets its own folder, where its scripts and their output files live, and its own
// runtime. The browser locations some tests set are not held by the fixture object, so TearDown
// clears them before the next test.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvane::testing::unique_temp_dir("office-runner"); }
  void TearDown() override {
    office_browser_runtime::clear_active_browser();
    fs::remove_all(dir_);
  }

  // The stream is a temporary, so the file is flushed and closed before the permissions change and
  // before a test runs it; a script still open for writing can fail to start. Reusing a name
  // overwrites the earlier script.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Blocks the test thread until the run ends. An omitted deadline or input is passed on as empty,
  // so the runner's own handling of a missing value is what gets tested.
  Result<OfficeProcessOutput> run(const fs::path& program, std::optional<std::chrono::milliseconds> deadline = {},
                                  std::optional<std::string> input = {}, std::vector<std::string> args = {}) {
    return fakes::block_on(rt_, run_process_args(deadline, program, args, std::nullopt, input));
  }

  runtime::Runtime rt_{2, 1};
  fs::path dir_;
};

// The sixty seconds are checked only as a constant; the run itself uses 300 ms so the test stays
// short.
TEST_F(ProcessRunnerTest, DeadlineKillsTheWholeGroupAndDefaultsToSixtySeconds) {
  EXPECT_EQ(kDefaultDeadline, 60s);
  auto start = std::chrono::steady_clock::now();
  // The hanging script and the stand_ins_gone check below must be given the same folder, since
  // that is all that links them.
  auto result = run(script("sleeper", orvane::testing::hanging_body(dir_)), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "office_runtime_timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s) << "ended by the deadline, not by the child";
  EXPECT_TRUE(orvane::testing::stand_ins_gone(dir_)) << "the child and its own child were killed";
}

TEST_F(ProcessRunnerTest, GivenDeadlineEndsTheRunAtThatTime) {
  auto start = std::chrono::steady_clock::now();
  // The child would sleep for 30 s, so a run that waited for it instead of stopping at 500 ms
  // would break the upper bound below.
  auto result = run(script("sleeper", "sleep 30"), 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "office_runtime_timeout");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 30s);

  // The opposite case: a child that ends well inside its deadline succeeds, and its reported time
  // covers at least its own 200 ms of sleep.
  auto quick = run(script("quick", "sleep 0.2"), 5000ms);
  ASSERT_TRUE(quick) << quick.error().display();
  EXPECT_GE(quick->elapsed_ms, 200u);
  EXPECT_LT(quick->elapsed_ms, 5000u);
}

TEST_F(ProcessRunnerTest, ExitStatesAreResultsNotErrors) {
  struct Case {
    std::string body;
    // Empty when a signal ended the child: in the last case the shell kills itself through $$, its
    // own process id, so there is no exit code to report.
    std::optional<int> exit_code;
    bool success;
  } cases[] = {
      {"exit 0", 0, true},
      {"exit 3", 3, false},
      {"kill -9 $$", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto result = run(script("state", c.body));
    ASSERT_TRUE(result) << c.body << ": " << result.error().display();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(result->success, c.success) << c.body;
  }
}

TEST_F(ProcessRunnerTest, InputIsWrittenWholeThenClosed) {
  // cat returns only at end of input, so the echo after it shows that the runner closed the pipe.
  // Were it left open, cat would wait until the 10 s deadline and the run would be an error.
  auto reader = script("reader", "cat > '" + (dir_ / "got").string() + "'\necho read-to-end");
  struct Case {
    // No input and empty input look the same to the child: end of file at once. The shell
    // truncates the output file on each run, so the "abc" of the first case cannot leak into the
    // later ones.
    std::optional<std::string> input;
    std::string received;
  } cases[] = {{std::string("abc"), "abc"}, {std::string(), ""}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    auto result = run(reader, 10000ms, c.input);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->stdout, "read-to-end\n");
    EXPECT_EQ(read(dir_ / "got"), c.received);
  }
}

TEST_F(ProcessRunnerTest, InvalidUtf8IsReplacedInBothStreams) {
  // The raw string leaves the octal escapes for the shell's printf, which emits the bytes 0xFF and
  // 0xC0. Neither can occur in valid UTF-8, so each becomes one U+FFFD, the bytes EF BF BD.
  auto result = run(script("bytes", R"(printf 'a\377b'; printf 'c\300' >&2)"));
  ASSERT_TRUE(result) << result.error().display();
  // The literal is split because a hex escape takes every hex digit that follows, and the "b"
  // would be read as part of it.
  EXPECT_EQ(result->stdout, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(result->stderr, "c\xEF\xBF\xBD");
}

TEST_F(ProcessRunnerTest, ExecuteRefusesAnEmptyCommandAndLogsItsStage) {
  auto marker = dir_ / "started";
  // The script leaves a file behind when it runs, so a missing marker proves that the refused call
  // started no process.
  auto program = script("marker", "touch '" + marker.string() + "'");
  auto empty = fakes::block_on(rt_, execute(std::nullopt, program, {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), OrvaneError::Kind::InvalidInput);
  EXPECT_EQ(empty.error().detail(), "office_runtime_command_empty");
  EXPECT_FALSE(fs::exists(marker));

  // Capture starts after the refused call, so the counts of one below belong to the successful run
  // alone. That run's "go" only makes the command non-empty; the script ignores it.
  auto logs = orvane::testing::capture_logs();
  auto ran = fakes::block_on(rt_, execute(std::nullopt, program, {"go"}, dir_, std::nullopt));
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_TRUE(fs::exists(marker));
  auto stages = logs->with_message("Office runtime stage timing");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].text("stage"), "command");
  EXPECT_EQ(stages[0].text("cache_hit"), "false");
  EXPECT_EQ(logs->with_message("Office runtime stage complete").size(), 1u);
}

// The environment a child sees, one "NAME=value" line per variable.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". A line without one,
    // such as the rest of a multi-line value, is skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST_F(ProcessRunnerTest, ExporterVariablesComeOnlyWithAnExporter) {
  auto printer = script("printer", "env");
  // Set before both blocks, so in the first one a browser is known and only the exporter is
  // missing.
  office_browser_runtime::set_active_browser_executable(fs::path("/usr/bin/chromium"));
  const char* plugin_vars[] = {"OFFICECLI_PLUGIN_EXPORTER_PDF", "ORVANE_OFFICE_PDF_PLUGIN", "ORVANE_OFFICECLI_BIN",
                               "ORVANE_OFFICE_BROWSER_BIN"};
  {
    // This path is never created: naming an exporter that does not exist counts as having none.
    ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", (dir_ / "missing-orvane").string());
    auto result = run(printer);
    ASSERT_TRUE(result) << result.error().display();
    auto vars = parse_env(result->stdout);
    EXPECT_EQ(vars["OFFICECLI_SKIP_UPDATE"], "1");
    EXPECT_EQ(vars["NO_COLOR"], "1");
    // Uses contains because operator[] would insert the name it looks up.
    for (const char* name : plugin_vars) EXPECT_FALSE(vars.contains(name)) << name;
  }
  {
    ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", orvane::testing::binary_path().string());
    auto result = run(printer);
    ASSERT_TRUE(result) << result.error().display();
    auto vars = parse_env(result->stdout);
    EXPECT_EQ(vars["OFFICECLI_SKIP_UPDATE"], "1");
    EXPECT_EQ(vars["NO_COLOR"], "1");
    EXPECT_EQ(vars["OFFICECLI_PLUGIN_EXPORTER_PDF"], orvane::testing::binary_path().string());
    EXPECT_EQ(vars["ORVANE_OFFICE_PDF_PLUGIN"], "1");
    // The child is told the path of the very program being run, which here is the printer script.
    EXPECT_EQ(vars["ORVANE_OFFICECLI_BIN"], printer.string());
    EXPECT_EQ(vars["ORVANE_OFFICE_BROWSER_BIN"], "/usr/bin/chromium");
  }
}

TEST_F(ProcessRunnerTest, ManagedBrowserFolderComesFirstOnPath) {
  fs::create_directories(dir_ / "managed");
  fs::create_directories(dir_ / "system");
  // Both folders hold a tool of the same name that prints its own folder, so the output tells
  // which one the lookup found.
  for (auto folder : {"managed", "system"}) {
    fs::path tool = dir_ / folder / "helper-tool";
    std::ofstream(tool) << "#!/bin/sh\necho " << folder << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  // Only the system folder is on this PATH, so "managed" can be printed only if the runner puts
  // the managed folder ahead of it.
  ScopedEnv path("PATH", (dir_ / "system").string() + ":/usr/bin:/bin");
  office_browser_runtime::set_managed_browser_bin_dir(dir_ / "managed");
  auto result = run(script("caller", "helper-tool"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->stdout, "managed\n");

  // A colon separates PATH entries, so this folder would be read as two, "/opt/with" and "colon".
  // The run is refused with an error instead.
  office_browser_runtime::set_managed_browser_bin_dir(fs::path("/opt/with:colon"));
  auto refused = run(script("caller", "helper-tool"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "office_browser_path_invalid");
}

TEST_F(ProcessRunnerTest, JsonAnswersAreReadOnlyFromSuccessfulRuns) {
  struct Case {
    // Filled in the order stdout, stderr, exit code, elapsed milliseconds, success. The first case
    // has valid JSON on stdout but failed, so the answer is an error carrying its stderr text.
    OfficeProcessOutput output;
    // Empty means the output must parse; whitespace around the value is accepted, while text after
    // it is not.
    std::optional<std::string> error_prefix;
  } cases[] = {
      {{R"({"ok":true})", "boom", 1, 5, false}, "office_runtime_command_failed: boom"},
      {{"", "", 0, 5, true}, "office_runtime_invalid_json: "},
      {{R"({"a":1} x)", "", 0, 5, true}, "office_runtime_invalid_json: "},
      {{" {\"ok\":true}\n", "", 0, 5, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_json_output(c.output);
    if (c.error_prefix) {
      ASSERT_FALSE(value) << c.output.stdout;
      EXPECT_TRUE(value.error().display().starts_with(*c.error_prefix)) << value.error().display();
    } else {
      ASSERT_TRUE(value) << value.error().display();
      EXPECT_EQ((*value)["ok"], true);
    }
  }
  // The prefix check above would also pass for the bare code, so the length shows that a reason
  // follows it.
  auto empty = parse_json_output({"", "", 0, 5, true});
  ASSERT_FALSE(empty);
  EXPECT_GT(empty.error().display().size(), std::string("office_runtime_invalid_json: ").size())
      << "the reader's own error follows the code";
}

TEST(StableErrorCodeTest, FindsTheFirstKnownCodeInTheText) {
  struct Case {
    OrvaneError error;
    // With two codes in the text, the earlier one is expected. Errors without a listed code map to
    // the health check code, even "office_runtime_command_failed", which shares the usual prefix.
    std::string_view code;
  } cases[] = {
      {OrvaneError::other("office_runtime_timeout"), "office_runtime_timeout"},
      {OrvaneError::other("office_runtime_license_mismatch"), "office_runtime_license_mismatch"},
      {OrvaneError::other("office_runtime_hash_mismatch"), "office_runtime_hash_mismatch"},
      {OrvaneError::other("wrapped: office_runtime_manifest_missing and office_runtime_timeout"),
       "office_runtime_manifest_missing"},
      {OrvaneError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "office_runtime_health_check_failed"},
      {OrvaneError::other("office_browser_path_invalid"), "office_runtime_health_check_failed"},
      {OrvaneError::other("office_runtime_command_failed: x"), "office_runtime_health_check_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_error_code(c.error), c.code) << c.error.display();
}

}  // namespace
}  // namespace orvane::office_runtime
