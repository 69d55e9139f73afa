// The managed Python's pointer files and their recovery, the probe of
// stand-in interpreters found through a PATH the tests set themselves, and
// the status commands through the dispatcher.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "fakes/block_on.hpp"
#include "ipc/dispatch_harness.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/probe.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = orvane::python_runtime;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;
using orvane::python_runtime::testing::StandIn;
using orvane::python_runtime::testing::stand_in_script;
using orvane::python_runtime::testing::write_executable;
using orvane::testing::ScopedEnv;

// Also the base of the probe tests below. Pointer files and installed interpreters are made
// separately, by put and install, so a test can have either one without the other.
class ManagedPythonLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.shell.data_dir = data; }
  fs::path root() const { return pr::python_runtime_dir(data); }
  // An ofstream does not create folders, so the runtime folder is made first. Binary mode keeps
  // the bytes exact for the comparisons that read the file back.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(root());
    std::ofstream(root() / name, std::ios::binary) << text;
  }
  // A plain json object dumps its keys sorted, so the same arguments give the same text, and tests
  // can compare a recovered file with it byte for byte.
  static std::string pointer(const std::string& dir_name, const std::string& executable = "bin/python3") {
    return json{{"dir_name", dir_name}, {"executable", executable}}.dump();
  }
  fs::path install(const std::string& dir_name, const StandIn& stand_in = {}) {
    auto path = pr::python_installations_dir(data) / dir_name / "bin" / "python3";
    write_executable(path, stand_in_script(stand_in));
    return path;
  }
  // When the candidate is of another kind, the fixed text makes the caller's prefix check fail
  // with a readable message.
  std::string broken_message() {
    auto candidate = pr::managed_python_candidate(data);
    auto* broken = std::get_if<pr::ManagedPythonBroken>(&candidate);
    return broken ? broken->message : "(not broken)";
  }
  // EXPECT is used because ASSERT needs a function returning void. A missing answer therefore
  // yields a null value, and the test goes on.
  nlohmann::ordered_json call_ok(const std::string& command) {
    auto answer = harness.call(command);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
    return answer ? answer->value : nlohmann::ordered_json();
  }

  orvane::storage::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  orvane::testing::DispatchHarness harness;
};

// Walks one data directory through the states an interrupted switch can leave, so each block
// depends on the files left by the one before.
TEST_F(ManagedPythonLayoutTest, RecoveryRestoresOrDropsTheBackupAndSwitchesOnlyToAnInstalledInterpreter) {
  EXPECT_TRUE(std::holds_alternative<pr::ManagedPythonNotInstalled>(pr::managed_python_candidate(data)));
  auto old_python = install("python-3.12.6-linux-x86_64");

  // There is a backup but no current.json. The lookup itself runs the recovery, which puts the
  // backup back as the current pointer.
  put("current.json.replace-backup", pointer("python-3.12.6-linux-x86_64"));
  EXPECT_EQ(pr::managed_python_executable(data), old_python);
  EXPECT_TRUE(fs::exists(root() / "current.json"));
  EXPECT_FALSE(fs::exists(root() / "current.json.replace-backup"));

  // Now current.json exists, so the backup is dropped unused and the current pointer keeps its
  // text. The result is false because no pending switch took place.
  put("current.json.replace-backup", pointer("elsewhere"));
  EXPECT_EQ(pr::recover_pending_python_runtime(data).value(), false);
  EXPECT_EQ(tb::read_text(root() / "current.json"), pointer("python-3.12.6-linux-x86_64"));
  EXPECT_FALSE(fs::exists(root() / "current.json.replace-backup"));

  // The pending pointer names an interpreter that is not installed yet. It is kept for a later
  // attempt, and 3.12.6 stays current.
  put("pending.json", pointer("python-3.12.7-linux-x86_64"));
  EXPECT_EQ(pr::recover_pending_python_runtime(data).value(), false);
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
  EXPECT_EQ(pr::managed_python_executable(data), old_python);

  // Once 3.12.7 is installed the same pending file takes effect: recovery returns true, and
  // neither the pending file nor a backup remains.
  auto new_python = install("python-3.12.7-linux-x86_64");
  EXPECT_EQ(pr::recover_pending_python_runtime(data).value(), true);
  EXPECT_EQ(tb::read_text(root() / "current.json"), pointer("python-3.12.7-linux-x86_64"));
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  EXPECT_FALSE(fs::exists(root() / "current.json.replace-backup"));
  EXPECT_EQ(pr::managed_python_executable_for_app(harness.shell).value(), new_python);

  // The two lookups differ when the file is gone: the first still answers with the path the
  // pointer names, while the one for the app checks and returns nothing.
  fs::remove(new_python);
  EXPECT_EQ(pr::managed_python_executable(data), new_python);
  EXPECT_EQ(pr::managed_python_executable_for_app(harness.shell).value(), std::nullopt);
}

// The candidate carries the reason a pointer was refused, while the plain executable lookup turns
// the same fault into an empty result.
TEST_F(ManagedPythonLayoutTest, BrokenAndUnsafePointersAreReportedByTheCandidateAndHiddenByTheOtherLookups) {
  struct Case {
    std::string file, text, message_prefix;
  };
  // Prefixes are compared because a parser's own text can follow. A fault in pending.json is
  // wrapped in the recovery's message, so it can be told from the same fault in current.json.
  const std::vector<Case> cases = {
      {"current.json", pointer("../elsewhere"), "Python 运行时指针路径不安全"},
      {"current.json", pointer("python-3.12.7-linux-x86_64", "./bin/python3"), "Python 运行时指针路径不安全"},
      {"current.json", R"({"dir_name": 7, "executable": "bin/python3"})", "Python 运行时指针损坏: "},
      {"pending.json", "not json",
       "Python 运行时待切换指针恢复失败: 运行时完整性检查失败: Python 运行时待切换指针损坏: "},
      {"pending.json", pointer("a/../../b"),
       "Python 运行时待切换指针恢复失败: 运行时完整性检查失败: Python 运行时指针路径不安全"},
  };
  for (const auto& c : cases) {
    // Clearing the folder keeps one case's pointer from deciding the next.
    fs::remove_all(root());
    put(c.file, c.text);
    EXPECT_TRUE(broken_message().starts_with(c.message_prefix)) << broken_message();
    EXPECT_EQ(pr::managed_python_executable(data), std::nullopt) << c.text;
    // A refused pointer file stays on disk and is not deleted by the lookups.
    EXPECT_TRUE(fs::exists(root() / c.file));
  }
  fs::remove_all(root());
  // Extra members are ignored. Nothing is installed under "d", yet the candidate counts as found,
  // so finding one says nothing about whether the interpreter exists.
  put("current.json", R"({"dir_name": "d", "executable": "bin/python3", "more": [1]})");
  EXPECT_TRUE(std::holds_alternative<pr::ManagedPythonFound>(pr::managed_python_candidate(data)));
}

// Here the commands answer with an error instead of a status that describes the breakage. Each
// call gets its own incident id, and each logs one event under its own operation name.
TEST_F(ManagedPythonLayoutTest, ABrokenManagedPythonIsAFaultOfBothStatusCommands) {
  put("pending.json", "not json");
  auto logs = orvane::testing::capture_logs();
  std::vector<std::string> incidents;
  for (const std::string command : {"python_runtime_get_status", "python_runtime_check"}) {
    auto answer = harness.call(command);
    ASSERT_TRUE(answer && !answer->ok);
    EXPECT_EQ(answer->value["code"], "OVX-RUNTIME-3003");
    incidents.push_back(answer->value["incidentId"].get<std::string>());
  }
  EXPECT_NE(incidents[0], incidents[1]);
  std::vector<std::string> operations;
  // Other events may be logged during the calls, so just those with both fields are counted.
  for (const auto& e : logs->events())
    if (e.has("operation") && e.has("incident_id")) operations.push_back(e.text("operation"));
  EXPECT_EQ(operations, (std::vector<std::string>{"runtime.python.status", "runtime.python.check"}));
}

// Surrounding whitespace and a leading plus are accepted; a suffix, a minus sign, or a missing or
// extra part is not. 99999999999999999999 is refused because it exceeds the 64-bit maximum of
// 18446744073709551615.
TEST(PythonVersionText, ParsesExactlyThreeNumbers) {
  using Triple = std::array<std::uint64_t, 3>;
  EXPECT_EQ(pr::parse_version("3.12.4"), (Triple{3, 12, 4}));
  EXPECT_EQ(pr::parse_version(" 3.13.0\n"), (Triple{3, 13, 0}));
  EXPECT_EQ(pr::parse_version("+3.1.0"), (Triple{3, 1, 0}));
  for (const char* bad : {"3.12", "3.12.4.1", "3.12.0rc1", "3.12.", "3.-1.0", "", "99999999999999999999.1.1"})
    EXPECT_EQ(pr::parse_version(bad), std::nullopt) << bad;
  // A dot segment is allowed inside a path but not at its start. Any of the parent segments tried
  // here is refused, even in a/../b, which would stay inside the folder.
  for (const char* safe : {"bin/python3", "a/./b", "a//b/"}) EXPECT_TRUE(pr::is_safe_relative_path(safe)) << safe;
  for (const char* unsafe : {"", "./bin/python3", "../x", "a/../b", "/usr/bin/python3"})
    EXPECT_FALSE(pr::is_safe_relative_path(unsafe)) << unsafe;
}

// Interpreters on a PATH of the test's own.
class PythonProbeTest : public ManagedPythonLayoutTest {
 protected:
  // The base members, harness included, are built before PATH changes, so the search has to read
  // PATH when it runs and not when the harness starts.
  fs::path bin = dir.path() / "bin";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin/none"};
  pr::PythonHealth probe(const fs::path& interpreter) {
    return orvane::fakes::block_on(harness.runtime(),
                                   pr::probe_python_path(interpreter, pr::PythonRuntimeSource::System));
  }
  pr::PythonRuntimeStatus check() {
    return orvane::fakes::block_on(harness.runtime(), pr::check_python_runtime_in_dir(data)).value();
  }
};

// This links to the machine's own /usr/bin/python3, so the result depends on that interpreter
// being older than the accepted minimum.
TEST_F(PythonProbeTest, DebiansPythonIsTooOldAndTheStatusAsksForTheDownload) {
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  auto status = call_ok("python_runtime_get_status");
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // The order of the keys is checked as well as their names, which works because call_ok returns
  // ordered JSON. Absent values are written as null and not left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "source", "message", "detail", "python_path", "version",
                                            "version_ok", "pip_ok", "startup_ms", "checked_at", "target"}));
  EXPECT_EQ(status["status"], "needs_download");
  EXPECT_EQ(status["source"], "none");
  EXPECT_EQ(status["message"], "没有找到稳定可用的 Python，建议启用 Orvane 专用 Python。");
  for (const char* key : {"detail", "python_path", "version", "startup_ms"}) EXPECT_TRUE(status[key].is_null()) << key;
  EXPECT_EQ(status["version_ok"], false);
  EXPECT_EQ(status["pip_ok"], false);
  EXPECT_TRUE(status["checked_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(status["target"], "linux-x86_64");
  // The command returns a null detail, while the direct check keeps it: one line for each rejected
  // candidate, first the old python3, then one that could not be started.
  auto detail = check().detail.value_or("");
  EXPECT_TRUE(detail.starts_with("Python 版本过低。\nPython 启动失败: ")) << detail;
}

// python3 comes first but has no pip, so it is passed over for python in the same folder. The
// direct check returns the interpreter's path, and the command withholds it.
TEST_F(PythonProbeTest, TheFirstUsableSearchPathInterpreterIsReported) {
  write_executable(bin / "python3", stand_in_script({"3.12.1", false, "", ""}));
  write_executable(bin / "python", stand_in_script({"3.13.0", true, "", ""}));
  auto status = check();
  EXPECT_EQ(pr::as_str(status.status), "ready");
  EXPECT_EQ(pr::as_str(status.source), "system");
  EXPECT_EQ(status.message, "已找到可用的系统 Python。");
  EXPECT_EQ(status.version, "3.13.0");
  EXPECT_EQ(status.python_path, (bin / "python").string());
  auto published = call_ok("python_runtime_get_status");
  EXPECT_EQ(published["status"], "ready");
  EXPECT_TRUE(published["python_path"].is_null());
  EXPECT_EQ(published["version"], "3.13.0");
}

TEST_F(PythonProbeTest, VersionsPipAndFailingProbesBecomeTheHealthsMessage) {
  struct Case {
    StandIn stand_in;
    std::optional<std::string> message;
    bool version_ok;
  };
  // Version 4.0.0 passes, so the major version is not held to 3. A missing pip leaves version_ok
  // true, whereas a failed start makes it false. The stderr text is trimmed: blanks alone count as
  // no stderr, and ' bad thing ' becomes "bad thing".
  const std::vector<Case> cases = {
      {{"4.0.0", true, "", ""}, std::nullopt, true},
      {{"3.9.18", true, "", ""}, "Python 版本过低。", false},
      {{"3.12", true, "", ""}, "Python 版本格式无法解析。", false},
      {{"3.12.7", false, "", ""}, "pip 不可用。", true},
      {{"3.12.7", true, "echo '   ' >&2; exit 1", ""}, "Python 启动返回异常: 无 stderr", false},
      {{"3.12.7", true, "echo ' bad thing ' >&2; exit 3", ""}, "Python 启动返回异常: bad thing", false},
      {{"3.12.7", true, "exit 0", ""}, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto interpreter = bin / ("py" + std::to_string(i));
    write_executable(interpreter, stand_in_script(c.stand_in));
    auto health = probe(interpreter);
    // The last case exits with 0 but prints nothing to parse. Its message ends in parser text, so
    // just the prefix is checked and its table values are not compared. A new case must go before
    // it.
    if (i + 1 == cases.size()) {
      EXPECT_TRUE(health.message.value_or("").starts_with("Python 探测输出解析失败: "));
    } else {
      EXPECT_EQ(health.message, c.message) << i;
      EXPECT_EQ(health.version_ok, c.version_ok) << i;
    }
  }
}

TEST_F(PythonProbeTest, AHangingInterpreterIsGivenUpAndKilledWithoutAPipProbe) {
  // 400 ms is far below the 30-second sleep, so the probe has to give up first. The value outlives
  // the test, so it is set back right after the probe, before the checks.
  pr::set_probe_timeout_for_tests(std::chrono::milliseconds(400));
  const fs::path pid_file = dir.path() / "pid";
  const fs::path pip_file = dir.path() / "pip";
  StandIn hanging{"3.12.7", true, "echo $$ > '" + pid_file.string() + "'; /bin/sleep 30", ""};
  auto script = stand_in_script(hanging);
  script.insert(script.find("if [ \"$1\" = \"-m\" ]"), "[ \"$1\" = \"-m\" ] && /usr/bin/touch '" + pip_file.string() + "'\n");
  write_executable(bin / "python3", script);
  auto health = probe(bin / "python3");
  pr::set_probe_timeout_for_tests(std::chrono::milliseconds(3000));
  EXPECT_EQ(health.message, "超时: Python 启动超时");
  EXPECT_GE(health.startup_ms.value_or(0), 400u);
  EXPECT_FALSE(fs::exists(pip_file));
  const int pid = std::stoi(tb::read_text(pid_file));
  // Signal 0 delivers nothing and just tests whether the process exists. An exited child that has
  // not been waited for still exists, so this needs the probe to reap it as well as kill it.
  EXPECT_NE(::kill(pid, 0), 0) << "the probe child survived";
}

// A working 3.13.0 on PATH must not matter while a managed pointer exists, so the status reports
// 3.12.7.
TEST_F(PythonProbeTest, AnInstalledManagedPythonIsJudgedAloneAndAMissingOneIsBroken) {
  write_executable(bin / "python3", stand_in_script({"3.13.0", true, "", ""}));
  install("python-3.12.7-linux-x86_64");
  put("current.json", pointer("python-3.12.7-linux-x86_64"));
  auto status = check();
  EXPECT_EQ(pr::as_str(status.status), "managed_ready");
  EXPECT_EQ(pr::as_str(status.source), "managed");
  EXPECT_EQ(status.version, "3.12.7");
  EXPECT_EQ(status.detail, std::nullopt);

  // The pointer now names a missing interpreter. The status turns to broken and does not fall back
  // to the system Python, which would still work.
  fs::remove_all(pr::python_installations_dir(data));
  status = check();
  EXPECT_EQ(pr::as_str(status.status), "broken_managed");
  EXPECT_TRUE(status.detail.value_or("").starts_with("Python 启动失败: ")) << status.detail.value_or("");
  EXPECT_EQ(status.version, std::nullopt);
}

}  // namespace
