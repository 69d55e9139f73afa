/*
 * Runs the commands for opening paths, showing the window, start-up tracing and application data
 * through a dispatcher with a fake shell, and calls the path, URL and scheme helpers directly. A
 * test sets up files and environment variables, tells the shell what to accept or refuse, calls a
 * command by name and then compares the answer with what the shell recorded. The table tests that
 * go through the dispatcher build a new harness for each row, since recorded paths and URLs would
 * otherwise carry over. Environment variables belong to the whole process, so the list of editor
 * schemes is cleared before each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "commands/system.hpp"
#include "startup/trace.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

using orvane::commands::system::LocalPathFault;
using orvane::testing::DispatchHarness;
namespace fs = std::filesystem;

class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name are part of the folder name, so tests running at the same
    // time in separate processes do not delete each other's files.
    dir_ = fs::temp_directory_path() / ("orvane-system-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "folder");
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // test starts. The blank in its name matters for trimming and for building URLs.
    std::ofstream(dir_ / "My Notes.md") << "x";
    ::unsetenv("ORVANE_LOCAL_REFERENCE_SCHEMES");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The assertion in here leaves only this helper, so the calling test goes on after a failure.
  void expect_fault(const orvane::ipc::Answer& answer, std::string_view code) {
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_object()) << answer.value;
    EXPECT_EQ(answer.value["code"], code);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.value.items()) keys.push_back(k);
    // The keys are compared as a complete list in order, so a fault that gave the page anything
    // more, such as the path, would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "code", "incidentId"}));
  }

  fs::path dir_;
};

TEST_F(SystemCommandsTest, ValidateLocalPath) {
  // An empty fault means the path must be accepted, and is_file is looked at only in that case.
  struct Case {
    std::string text;
    std::optional<LocalPathFault> fault;
    bool is_file;
  };
  // Empty, blank and relative paths are invalid, whereas an absolute path that leads nowhere is
  // not found. This also holds for a path that goes on below a regular file. Outer blanks are
  // trimmed, but the one inside "My Notes.md" stays.
  const std::vector<Case> cases = {
      {"", LocalPathFault::Invalid, false},
      {"   ", LocalPathFault::Invalid, false},
      {"notes.md", LocalPathFault::Invalid, false},
      {" " + (dir_ / "My Notes.md").string() + " ", std::nullopt, true},
      {(dir_ / "folder").string(), std::nullopt, false},
      {(dir_ / "missing").string(), LocalPathFault::NotFound, false},
      {(dir_ / "My Notes.md" / "below-a-file").string(), LocalPathFault::NotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = orvane::commands::system::validate_local_path(c.text);
    if (c.fault) {
      // The test must stop here if a path was wrongly accepted, because error() may not be read
      // from a result that holds a value.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.fault);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->is_file, c.is_file);
      // The accepted path with blanks around it must begin with a slash and not end with a blank,
      // which shows both ends were trimmed.
      EXPECT_EQ(result->path.string().front(), '/');
      EXPECT_NE(result->path.string().back(), ' ');
    }
  }
}

TEST_F(SystemCommandsTest, EditorUrls) {
  using orvane::commands::system::editor_file_url;
  // A line without a column gets column 1. The blank becomes %20 while the slashes stay as they
  // are.
  EXPECT_EQ(editor_file_url("vscode", "/Users/ada/My Notes/a.md", 12, std::nullopt),
            "vscode://file/Users/ada/My%20Notes/a.md:12:1");
  // Column 0 is raised to 1, so the URL ends in ":3:1".
  EXPECT_EQ(editor_file_url("cursor", "/a/b.md", 3, 0), "cursor://file/a/b.md:3:1");
  // Dash, underscore, tilde and dot are not escaped, and a given column is used as it is.
  EXPECT_EQ(editor_file_url("zed", "/a/b-c_d~e.md", 3, 7), "zed://file/a/b-c_d~e.md:3:7");
  // Without a line there is no position at the end. The character is escaped byte by byte, so its
  // three UTF-8 bytes become %E4%B8%AD.
  EXPECT_EQ(editor_file_url("vscode", "/docs/\xE4\xB8\xAD.md", std::nullopt, std::nullopt),
            "vscode://file/docs/%E4%B8%AD.md");
}

TEST_F(SystemCommandsTest, EditorSchemesFromEnvironment) {
  using orvane::commands::system::local_reference_editor_schemes;
  const std::vector<std::string> defaults = {"cursor", "vscode", "vscode-insiders"};
  EXPECT_EQ(local_reference_editor_schemes(), defaults);
  ::setenv("ORVANE_LOCAL_REFERENCE_SCHEMES", " , ,, ", 1);
  // A list with nothing but commas and blanks has no usable entry and counts as not set.
  EXPECT_EQ(local_reference_editor_schemes(), defaults);
  ::setenv("ORVANE_LOCAL_REFERENCE_SCHEMES", "zed, vscode", 1);
  // A usable list replaces the defaults instead of adding to them, and it keeps its order, which
  // is the order in which editors are tried.
  EXPECT_EQ(local_reference_editor_schemes(), (std::vector<std::string>{"zed", "vscode"}));
}

TEST_F(SystemCommandsTest, OpenLocalReferenceTriesEditorsThenThePlainPath) {
  const auto file = (dir_ / "My Notes.md").string();
  ::setenv("ORVANE_LOCAL_REFERENCE_SCHEMES", "zed, vscode", 1);
  // The accepted schemes are those the fake shell agrees to open. The tried prefixes are the URLs
  // expected in order, including the refused ones.
  struct Case {
    orvane::ipc::Json args;
    std::vector<std::string> accepted;
    std::vector<std::string> tried_prefixes;
    bool plain_path_opened;
  };
  const std::vector<Case> cases = {
      {{{"path", file}, {"line", 4}}, {"vscode"}, {"zed://", "vscode://"}, false},
      {{{"path", file}, {"line", 4}}, {}, {"zed://", "vscode://"}, true},
      {{{"path", file}, {"line", 0}}, {"zed"}, {}, true},
      {{{"path", file}}, {"zed"}, {}, true},
      {{{"path", (dir_ / "folder").string()}, {"line", 4}}, {"zed"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    DispatchHarness h;
    h.shell.accepted_schemes = c.accepted;
    auto answer = h.call("open_local_reference", c.args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->value;
    // The sizes must agree before the loop below uses the same index on both lists.
    ASSERT_EQ(h.shell.tried_urls.size(), c.tried_prefixes.size());
    for (std::size_t i = 0; i < c.tried_prefixes.size(); ++i) EXPECT_TRUE(h.shell.tried_urls[i].starts_with(c.tried_prefixes[i]));
    EXPECT_EQ(h.shell.opened_paths.size(), c.plain_path_opened ? 1u : 0u);
  }
}

TEST_F(SystemCommandsTest, LocalPathFaults) {
  struct Case {
    std::string command;
    orvane::ipc::Json args;
    bool refuse;
    std::string code;
  };
  // The codes tell three causes apart: 4003 for a path that is blank or relative, 4002 for one
  // that does not exist, and 4001 for an existing one that the shell refuses to open.
  const std::vector<Case> cases = {
      {"open_local_path", {{"path", "notes.md"}}, false, "OVX-FILE-4003"},
      {"open_local_path", {{"path", (dir_ / "missing").string()}}, false, "OVX-FILE-4002"},
      {"open_local_path", {{"path", (dir_ / "folder").string()}}, true, "OVX-FILE-4001"},
      {"open_local_reference", {{"path", "  "}, {"line", 3}}, false, "OVX-FILE-4003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    DispatchHarness h;
    h.shell.refuse_paths = c.refuse;
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer);
    expect_fault(*answer, c.code);
    // Only with 4001 is the shell asked at all. The other faults are found beforehand, so nothing
    // may have been opened.
    if (c.code != "OVX-FILE-4001") {
      EXPECT_TRUE(h.shell.opened_paths.empty());
    }
  }
  DispatchHarness h;
  // A missing path argument ends in the same code as an unusable path.
  auto missing = h.call("open_local_reference", {{"line", 3}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value["code"], "OVX-FILE-4003");
  EXPECT_TRUE(h.shell.opened_paths.empty());
}

TEST_F(SystemCommandsTest, ShowMainWindow) {
  struct Case {
    bool has_window, fail_show, fail_focus;
    bool ok;
  };
  // Success needs a window that can be both shown and focused. No window, a failed show and a
  // failed focus all end in the same fault.
  for (const Case& c : std::vector<Case>{{true, false, false, true},
                                         {false, false, false, false},
                                         {true, true, false, false},
                                         {true, false, true, false}}) {
    DispatchHarness h;
    h.shell.has_window = c.has_window;
    h.shell.main_window.fail_show = c.fail_show;
    h.shell.main_window.fail_focus = c.fail_focus;
    auto answer = h.call("show_main_window");
    ASSERT_TRUE(answer);
    if (c.ok) {
      EXPECT_TRUE(answer->ok);
      EXPECT_TRUE(answer->value.is_null());
      EXPECT_TRUE(h.shell.main_window.visible && h.shell.main_window.focused);
    } else {
      expect_fault(*answer, "OVX-CORE-9001");
    }
  }
}

// A page's start step becomes one debug line of the start-up trace, timed at
// the step itself (a report held until the services are placed is late);
// anything else is refused and logs nothing.
TEST_F(SystemCommandsTest, StartupTraceStepOfThePage) {
  // The filter has to lower the trace target to debug, as the general level is info and the line
  // under test is a debug line.
  auto logs = orvane::testing::capture_logs("info,orvane::startup::trace=debug");
  DispatchHarness h;
  using namespace std::chrono;
  const double now_ms = static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
  // The step is dated 400 ms back, as if the report had been held for that long before it was
  // sent.
  auto answer = h.call("startup_trace_step", {{"step", "chat_usable"}, {"atMs", now_ms - 400.0}, {"pageMs", 250.5}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  auto lines = logs->with_message("启动步骤");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, orvane::logging::Level::Debug);
  EXPECT_EQ(lines[0].text("step"), "chat_usable");
  EXPECT_EQ(lines[0].text("source"), "page");
  EXPECT_EQ(std::get<double>(lines[0].field("page_ms")), 250.5);
  const double since_exec = std::get<double>(lines[0].field("since_exec_ms"));
  // The age is taken after the call, so the logged time must be at least 400 ms smaller. The upper
  // bound leaves 1 ms for rounding, the lower one 600 ms for a slow machine. With an age of 2000
  // ms, the logged value must lie between 1000 and 1601.
  const double process_age = static_cast<double>(orvane::startup::trace::since_exec().count()) / 1000.0;
  EXPECT_GT(since_exec, process_age - 1000.0);
  EXPECT_LT(since_exec, process_age - 399.0);

  // An unknown step, a missing step, a time given as text and a missing page time are each
  // refused.
  const std::vector<nlohmann::json> refused = {
      {{"step", "made_up"}, {"atMs", now_ms}, {"pageMs", 1}},
      {{"atMs", now_ms}, {"pageMs", 1}},
      {{"step", "script"}, {"atMs", "soon"}, {"pageMs", 1}},
      {{"step", "script"}, {"atMs", now_ms}},
  };
  for (const auto& args : refused) {
    auto bad = h.call("startup_trace_step", args);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok) << args;
  }
  // The count is still one, so none of the refused calls wrote a line.
  EXPECT_EQ(logs->with_message("启动步骤").size(), 1u);
  orvane::testing::capture_logs();
}

TEST_F(SystemCommandsTest, AppInfoAndDataDir) {
  DispatchHarness h;
  h.shell.data_dir = "/srv/orvane";
  ::setenv("ORVANE_DIAGNOSTIC_LOG_DIR", "/srv/logs", 1);
  auto info = h.call("get_app_info");
  ASSERT_TRUE(info && info->ok);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "data_dir", "diagnostics_log_path",
                                            "database_size_bytes", "disk_available_bytes"}));
  EXPECT_TRUE(info->value["database_size_bytes"].is_null()) << "no database there";
  EXPECT_EQ(info->value["version"], "0.5.1-rc.18");
  EXPECT_EQ(info->value["data_dir"], "/srv/orvane");
  EXPECT_EQ(info->value["diagnostics_log_path"], "/srv/logs/orvane-diagnostics.log");
  auto dir = h.call("get_data_dir");
  ASSERT_TRUE(dir && dir->ok);
  EXPECT_EQ(dir->value, "/srv/orvane");

  // With the shell's folder empty and these variables removed, there is nothing left to derive a
  // data folder from. get_app_info still answers, with an empty folder and nulls, while
  // get_data_dir reports a storage fault.
  h.shell.data_dir.clear();
  ::unsetenv("ORVANE_DIAGNOSTIC_LOG_DIR");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  info = h.call("get_app_info");
  EXPECT_EQ(info->value["data_dir"], "");
  EXPECT_TRUE(info->value["diagnostics_log_path"].is_null());
  dir = h.call("get_data_dir");
  expect_fault(*dir, "OVX-STORAGE-4101");
  EXPECT_TRUE(info->value["disk_available_bytes"].is_null());
}

TEST_F(SystemCommandsTest, AppInfoGivesTheDatabaseSizeAndFreeSpace) {
  DispatchHarness h;
  orvane::storage::testing::TempDir dir;
  h.shell.data_dir = dir.path();
  {
    // The stream has its own block so that it is closed, and its 4096 bytes are written out,
    // before the command asks for the size.
    std::ofstream db(dir.path() / "orvane.db", std::ios::binary);
    db << std::string(4096, 'd');
  }
  auto info = h.call("get_app_info");
  ASSERT_TRUE(info && info->ok);
  EXPECT_EQ(info->value["database_size_bytes"], 4096);
  // The type is checked first, because the value is null when the free space is not known.
  ASSERT_TRUE(info->value["disk_available_bytes"].is_number_unsigned());
  EXPECT_GT(info->value["disk_available_bytes"].get<std::uint64_t>(), 0u);
}

}  // namespace
