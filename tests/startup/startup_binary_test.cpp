// Start-up through the real binary in headless mode: fatal dialogs end the
// process with status 1, a first start creates and migrates the database, a
// second start migrates nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/shell_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvane::testing::BinaryRun;
using orvane::testing::eventually;
namespace fs = std::filesystem;

// Runs the built application as a child process on a temporary folder and judges it from outside,
// by its printed lines, exit status, log, socket answers and database file. A typical test builds
// a BinaryRun with env(), waits in start_ready(), sends commands over a ShellSocket, then
// terminates the process and waits for its status. The SQL helpers open the same database file
// directly, and tests change it that way while no instance runs. Log and database stay in the
// folder between the runs of one test, so a later start meets what an earlier one left; some tests
// therefore remove the log or count its lines first.
class StartupBinaryTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can add variables of its own, as the OCR and watchdog tests do,
  // and pass the changed map to its runs.
  std::map<std::string, std::string> env() const { return orvane::testing::headless_env(dir_); }
  fs::path data_dir() const { return orvane::testing::headless_data_dir(dir_); }
  std::string diagnostics() const { return orvane::testing::headless_diagnostics(dir_); }
  // True once the start-up has placed the storage and settings.
  bool handed_over() const {
    // The text must match the application's log message to the letter; if that message is
    // reworded, this wait runs out and the tests built on it fail.
    return eventually([&] { return diagnostics().find("StorageEngine + ConfigService 已注入 AppState") != std::string::npos; });
  }

  // The dialog line the headless shell prints, parsed.
  static nlohmann::json dialog_of(BinaryRun& run) {
    // Without a dialog line the result is a null JSON value, not an exception. Callers test
    // is_object() first, so that a missing dialog is reported together with the process output.
    auto line = run.wait_for_line("ORVANE_SHELL_DIALOG=");
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

  // Checks the whole chain of a fatal storage fault: dialog text, exit status 1, then the logged
  // fault that the reference number in the dialog must lead back to. The ASSERT lines leave this
  // helper alone, not the calling test, so statements after the call still run.
  void expect_storage_dialog(BinaryRun& run, const std::string& operation) {
    auto dialog = dialog_of(run);
    ASSERT_TRUE(dialog.is_object()) << run.out() << run.err();
    EXPECT_EQ(dialog["title"], "Orvane 启动失败");
    std::string text = dialog["text"];
    EXPECT_TRUE(text.starts_with("Orvane 无法初始化本地存储")) << text;
    EXPECT_NE(text.find("错误代码：OVX-STORAGE-4101"), std::string::npos) << text;
    std::smatch ref;
    // The reference must be the very end of the text, twelve upper-case hex digits. The match
    // keeps iterators into `text`, so `text` has to stay alive and unchanged until ref[1] is read
    // below.
    ASSERT_TRUE(std::regex_search(text, ref, std::regex("参考号：([0-9A-F]{12})$"))) << text;
    // Waiting for the exit comes before reading the log, so the fault entry is looked for once the
    // process can write no more.
    EXPECT_EQ(run.wait(), 1);
    // The logged fault carries the operation and the incident id behind the reference.
    std::string expected;
    std::istringstream lines(diagnostics());
    for (std::string line; std::getline(lines, line);) {
      // Each log line has to be a JSON object with a "fields" object in it; anything else makes
      // the parser or value() throw and fails the test.
      auto entry = nlohmann::json::parse(line);
      if (entry["fields"].value("event", "") != "desktop_structured_fault") continue;
      EXPECT_EQ(entry["fields"]["operation"], operation);
      std::string id = entry["fields"]["incident_id"];
      // Joins characters 0 to 7 and 9 to 12 of the id, leaving out the one at index 8:
      // "1a2b3c4d-5e6f-..." becomes "1a2b3c4d5e6f". If several faults are logged, the last one
      // counts.
      expected = id.substr(0, 8) + id.substr(9, 4);
    }
    // The dialog shows capitals, so "1a2b3c4d5e6f" is compared as "1A2B3C4D5E6F". With no fault
    // logged `expected` stays empty and cannot equal the twelve digits found.
    for (auto& c : expected) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(ref[1].str(), expected);
  }

  // Starts the binary and waits until the page's storage commands answer.
  orvane::testing::ShellUrl start_ready(BinaryRun& run) {
    // This method returns a value, so it cannot use the ASSERT macros; failed checks are recorded
    // and the method goes on.
    auto url = orvane::testing::shell_url(run);
    EXPECT_TRUE(url) << run.err();
    EXPECT_TRUE(handed_over()) << diagnostics();
    // The stand-by value keeps a missing URL from dereferencing an empty optional; the test has
    // already been marked as failed above.
    return url.value_or(orvane::testing::ShellUrl{"0", ""});
  }

  // A first start that creates and migrates the database, stopped cleanly.
  void make_database() {
    // Waiting for the exit matters as much as the start: callers go on to change the file with
    // exec_sql(), which expects that no application has it open.
    BinaryRun first(dir_, {}, env());
    start_ready(first);
    first.terminate();
    EXPECT_EQ(first.wait(), 0) << first.err();
  }
  // Runs SQL on the stopped application's database file.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "orvane.db").c_str(), &db), SQLITE_OK);
    // sqlite3_exec runs all statements of a semicolon-separated string in order and stops at the
    // first error, so one call can drop a table and create a view in its place.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Gives the first column of the first row as text, so a count of one reads "1". No row, a NULL
  // or a statement that does not compile all give an empty string, which callers see as a mismatch
  // with the value they expect.
  std::string query_text(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data_dir() / "orvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // `out` first. The NULL check is needed because a string cannot be built from a null pointer.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  // Read in binary mode for an exact comparison of two states of a file. A file that cannot be
  // opened gives an empty string.
  std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  int count_sessions_in_file_alone() {
    // A copy of the database file without its companions: what survives if
    // only "orvane.db" is kept.
    fs::path alone = dir_ / "alone";
    fs::create_directories(alone);
    // Leaving "orvane.db-wal" behind is the point: rows that are still in the write-ahead log and
    // not yet in the main file are missing from the copy, and so from the count.
    fs::copy_file(data_dir() / "orvane.db", alone / "orvane.db", fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    sqlite3_open_v2((alone / "orvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM chat_sessions", -1, &stmt, nullptr);
    // A failed open or query gives -1, which keeps it apart from a table that is there but has no
    // rows.
    int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  }

  // Has to be declared before `dir_`, because members are initialised in the order of declaration
  // and `dir_` takes its path from this one.
  orvane::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// A page may connect as soon as the URL is printed, before start-up has
// placed the storage and settings: its commands wait for them.
TEST_F(StartupBinaryTest, CommandsSentAsTheUrlIsPrintedWaitForTheServices) {
  BinaryRun run(dir_, {}, env());
  // Takes the URL directly and not through start_ready(), which would wait for the services and so
  // remove the very gap this test is about.
  auto url = orvane::testing::shell_url(run);
  ASSERT_TRUE(url) << run.err();
  orvane::testing::ShellSocket page(*url, url->token, std::nullopt);
  ASSERT_TRUE(page.connected);
  int id = 0;
  for (const char* command : {"get_settings", "chat_list_sessions"}) {
    auto answer = page.invoke(++id, command);
    EXPECT_EQ(answer["kind"], "resolve") << command << ": " << answer.dump();
  }
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
}

TEST_F(StartupBinaryTest, TerminationAfterManyWritesLeavesEverythingInTheDatabaseFile) {
  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_TRUE(page.connected);
  // Each answer is awaited before the next command goes out, so all 1000 sessions are confirmed to
  // the page before the process is told to stop.
  for (int i = 0; i < 1000; ++i) {
    auto answer = page.invoke(i + 1, "chat_create_session", {{"title", "session " + std::to_string(i)}});
    ASSERT_EQ(answer["kind"], "resolve") << answer.dump();
  }
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
  // The log line shows that the writer came to its end during the stop, and was not just cut off
  // with the process.
  EXPECT_NE(diagnostics().find("write-actor 退出"), std::string::npos);
  std::error_code ec;
  auto wal = data_dir() / "orvane.db-wal";
  // SQLite removes the log when the last connection closes cleanly, and a truncating checkpoint
  // leaves it with zero bytes. Both mean that nothing is left outside the main file, so either is
  // accepted.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0) << fs::file_size(wal, ec);
  EXPECT_EQ(count_sessions_in_file_alone(), 1000);
}

TEST_F(StartupBinaryTest, ProjectToolsAreRegisteredAndThePathGateIsHandedOver) {
  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_TRUE(page.connected);
  EXPECT_NE(diagnostics().find("本地项目理解工具已注册"), std::string::npos);
  EXPECT_EQ(diagnostics().find("本地项目理解工具注册失败"), std::string::npos);
  auto folder = dir_ / "my-project";
  fs::create_directories(folder);
  auto added = page.invoke(1, "project_context_add_project", {{"path", folder.string()}});
  ASSERT_EQ(added["kind"], "resolve") << added.dump();
  // Only the path was sent, so the name must have been derived from its last component.
  EXPECT_EQ(added["value"]["name"], "my-project");
  auto listed = page.invoke(2, "project_context_list_projects");
  ASSERT_EQ(listed["kind"], "resolve") << listed.dump();
  EXPECT_EQ(listed["value"].size(), 1u);
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// The gate lives in memory: after a restart the stored projects are in it
// before the page lists them, so a conversion right away is let through.
TEST_F(StartupBinaryTest, StoredProjectsAreInThePathGateRightAfterARestart) {
  // The two "scan.png" files have the same name and content and differ only in their folder, so
  // the location alone can explain why one is converted and the other refused.
  auto folder = dir_ / "my-project";
  fs::create_directories(folder);
  std::ofstream(folder / "scan.png") << "png";
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "scan.png") << "png";
  auto ocr = dir_ / "ocr";
  fs::create_directories(ocr);
  // The word "recognised" comes back as the markdown of the answer below, which shows that the
  // conversion really reached the engine and was not merely let through the gate.
  std::ofstream(ocr / "stdout") << R"({"engine":"paddle_ocr","markdown":"recognised"})";
  auto with_ocr = env();
  with_ocr["ORVANE_PADDLEOCR_CMD"] = (orvane::testing::tests_dir() / "fakes" / "fake_paddleocr.sh").string();
  with_ocr["ORVANE_FAKE_PADDLEOCR_DIR"] = ocr.string();
  {
    BinaryRun first(dir_, {}, with_ocr);
    auto url = start_ready(first);
    orvane::testing::ShellSocket page(url, url.token, std::nullopt);
    ASSERT_EQ(page.invoke(1, "project_context_add_project", {{"path", folder.string()}})["kind"], "resolve");
    first.terminate();
    EXPECT_EQ(first.wait(), 0) << first.err();
  }
  // The second run uses the same folder but never adds the project itself; if the inside file is
  // accepted, the project came from what the first run stored.
  BinaryRun run(dir_, {}, with_ocr);
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  auto convert = [&](int id, const fs::path& file) {
    return page.invoke(id, "document_convert", {{"request", {{"path", file.string()}, {"forceEngine", "paddle_ocr"}}}});
  };
  auto inside = convert(1, folder / "scan.png");
  ASSERT_EQ(inside["kind"], "resolve") << inside.dump();
  EXPECT_EQ(inside["value"]["markdown"], "recognised");
  auto refused = convert(2, dir_ / "outside" / "scan.png");
  EXPECT_EQ(refused["kind"], "reject");
  EXPECT_EQ(refused["value"], "安全沙箱违规: 路径不在已添加的本地项目内");
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// Whatever the application started ends with it, also a program that put
// itself in a session of its own: at a clean stop, and, when the application
// was killed instead, at the next start with its data folder.
TEST_F(StartupBinaryTest, NoChildOutlivesTheApplication) {
  auto folder = dir_ / "my-project";
  fs::create_directories(folder);
  std::ofstream(folder / "scan.png") << "png";
  const auto escaped = dir_ / "escaped.pid";
  const auto ocr = dir_ / "escaping-ocr.sh";
  // The inner shell gets the pid file's path as $0, writes its own pid there and then becomes
  // `sleep` by exec, keeping that pid. setsid takes it out of the script's session. The
  // redirections and the `&` let the script itself end at once, so the conversion can finish while
  // the sleeper runs on.
  std::ofstream(ocr) << "#!/bin/sh\n"
                        "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + escaped.string() +
                            "' </dev/null >/dev/null 2>&1 &\n"
                            "echo '{\"engine\":\"paddle_ocr\",\"markdown\":\"x\"}'\n";
  fs::permissions(ocr, fs::perms::owner_all);
  auto with_ocr = env();
  with_ocr["ORVANE_PADDLEOCR_CMD"] = ocr.string();
  // Neither gone nor a zombie nobody reaps.
  const auto running = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself contain spaces or a ")", so the last
    // ")" is searched. In "123 (sleep) S 1" the state letter is two places after it. For a process
    // that is gone the file cannot be read, the string is empty and the answer is false.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // Starts up, converts one file so that the script leaves its sleeper behind, and returns the
  // sleeper's pid, or 0 if none was written in time; the caller asserts that it is positive.
  const auto leave_a_program_running = [&](BinaryRun& run, bool first) -> pid_t {
    auto url = start_ready(run);
    orvane::testing::ShellSocket page(url, url.token, std::nullopt);
    if (first) {
      EXPECT_EQ(page.invoke(1, "project_context_add_project", {{"path", folder.string()}})["kind"], "resolve");
    }
    auto converted = page.invoke(2, "document_convert",
                                 {{"request", {{"path", (folder / "scan.png").string()}, {"forceEngine", "paddle_ocr"}}}});
    EXPECT_EQ(converted["kind"], "resolve") << converted.dump();
    pid_t pid = 0;
    // The sleeper runs apart from the conversion, so the answer may arrive before the pid is
    // written; a missing or still empty file just means another try.
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(escaped);
      return static_cast<bool>(in >> pid) && pid > 0;
    }));
    return pid;
  };
  // The order matters: the clean pass comes first and adds the project, and the killed pass relies
  // on finding it stored in the same data folder.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    // Without this the second pass could read the pid of the first pass's sleeper, which has
    // already ended.
    fs::remove(escaped);
    pid_t pid = 0;
    {
      BinaryRun run(dir_, {}, with_ocr);
      pid = leave_a_program_running(run, !killed);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(running(pid));
      if (killed) {
        run.kill();
        // Shows that the sleeper is still there after the kill, so that its end further down can
        // be credited to the next start.
        EXPECT_TRUE(running(pid)) << "a killed application ends nothing itself";
      } else {
        run.terminate();
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_TRUE(eventually([&] { return !running(pid); })) << "the program outlived the stop";
      }
    }
    if (killed) {
      BinaryRun next(dir_, {}, with_ocr);
      start_ready(next);
      EXPECT_TRUE(eventually([&] { return !running(pid); })) << "the next start left the program running";
      next.terminate();
      EXPECT_EQ(next.wait(), 0) << next.err();
    }
    // Clears up after a failed expectation, as the sleeper would otherwise stay for up to 300
    // seconds after the test.
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(StartupBinaryTest, TheMcpSecretStoreIsHandedOver) {
  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_TRUE(page.connected);
  // The status command needs the storage engine and the MCP secret store.
  auto status = page.invoke(1, "mcp_oauth_status", {{"pluginId", "notion"}});
  ASSERT_EQ(status["kind"], "resolve") << status.dump();
  // The whole object is compared, so an additional field fails the test as well as a wrong value.
  // Nothing was stored for this plugin, hence the status "none" and the empty list.
  EXPECT_EQ(status["value"], (nlohmann::json{{"pluginId", "notion"}, {"status", "none"}, {"scopes", nlohmann::json::array()}}));
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
}

TEST_F(StartupBinaryTest, AnEmptiedDatabaseBesideItsLogIsFatalAndKeptAside) {
  {
    BinaryRun first(dir_, {}, env());
    auto url = start_ready(first);
    orvane::testing::ShellSocket page(url, url.token, std::nullopt);
    ASSERT_TRUE(page.connected);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(page.invoke(i + 1, "chat_create_session")["kind"], "resolve");
    first.kill();  // no clean exit: the log keeps the recent pages
  }
  auto wal = data_dir() / "orvane.db-wal";
  ASSERT_TRUE(fs::exists(wal) && fs::file_size(wal) > 0);
  const auto wal_size = fs::file_size(wal);
  // An empty main file beside a log that still has content is the state under test. SQLite would
  // take a zero-byte file for a new database, so the start has to notice the log to tell the two
  // apart.
  fs::resize_file(data_dir() / "orvane.db", 0);

  BinaryRun second(dir_, {}, env());
  expect_storage_dialog(second, "desktop.startup.storage_init");
  // Nothing was deleted or replaced, and both files have a copy beside them.
  EXPECT_EQ(fs::file_size(data_dir() / "orvane.db"), 0u);
  EXPECT_EQ(fs::file_size(wal), wal_size);
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
      copies.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order. Sorting puts the "-wal" copy first, because "-" comes
  // before "." in ASCII, and the checks by index below depend on that.
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 2u) << ::testing::PrintToString(copies);
  EXPECT_TRUE(copies[0].starts_with("orvane.db-wal.corrupt-")) << copies[0];
  EXPECT_TRUE(copies[1].starts_with("orvane.db.corrupt-")) << copies[1];
  EXPECT_EQ(fs::file_size(data_dir() / copies[0]), wal_size);
}

TEST_F(StartupBinaryTest, DataFolderAndDatabaseFilesArePrivate) {
  fs::create_directories(data_dir());
  // The folder is there beforehand with mode 0755, so the start has to tighten an existing folder
  // to 0700 and not just create a new one with the right mode.
  fs::permissions(data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_EQ(page.invoke(1, "chat_create_session")["kind"], "resolve");
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  int files = 0;
  for (const char* name : {"orvane.db", "orvane.db-wal", "orvane.db-shm"}) {
    // Skipping an absent file hides nothing, since the count after the loop must come to three.
    // The checks have to be made before terminate(), as a clean stop may remove the log and the
    // shared-memory file.
    if (!fs::exists(data_dir() / name)) continue;
    ++files;
    EXPECT_EQ(fs::status(data_dir() / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(files, 3) << "a running instance keeps its log and shared-memory files";
  run.terminate();
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(StartupBinaryTest, DataDirectoryThatCannotBeCreatedIsFatal) {
  fs::create_directories(dir_ / "data");
  // Puts a regular file at the data folder's own path, so the name is taken by something that is
  // not a directory.
  std::ofstream(data_dir()) << "a file where the data directory should be";
  BinaryRun run(dir_, {}, env());
  // The dialog is the same as for other storage faults; the operation in the logged entry is what
  // tells the folder step from "desktop.startup.storage_init".
  expect_storage_dialog(run, "desktop.startup.data_directory.create");
}

// A data folder nothing can be written in: the storage dialog, as for a
// read-only database, not only a line on standard error. Root writes through
// any mode, so it gets a read-only file system there instead.
TEST_F(StartupBinaryTest, ADataFolderThatCannotBeWrittenShowsTheStorageDialog) {
  fs::create_directories(data_dir());
  const bool root = ::geteuid() == 0;
  if (root) {
    // The empty read-only file system covers the folder, and mounting it needs the right to mount,
    // which root may lack in a container; the message then shows the reason.
    ASSERT_EQ(::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
  } else {
    // Read and execute without write: the folder can still be listed and entered, but no file can
    // be created in it.
    fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  {
    BinaryRun run(dir_, {}, env());
    expect_storage_dialog(run, "desktop.startup.storage_init");
  }
  // Undone after the run is over, because the temporary folder cannot be removed while a file
  // system is mounted in it or while its contents may not be deleted.
  if (root) ::umount(data_dir().c_str());
  else fs::permissions(data_dir(), fs::perms::owner_all);
}

TEST_F(StartupBinaryTest, UnreadableSettingsAreCopiedAsideAndTheAppStartsWithDefaults) {
  make_database();
  // Plants text that is not JSON in the '__app__' row, the one the settings are read from.
  exec_sql("INSERT OR REPLACE INTO node_config (node_id, config) VALUES ('__app__', '{not json')");

  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_TRUE(page.connected);
  auto settings = page.invoke(1, "get_settings");
  ASSERT_EQ(settings["kind"], "resolve") << settings.dump();
  EXPECT_EQ(settings["value"]["locale"], "zh-CN");
  EXPECT_EQ(settings["value"]["settings_revision"], 0);
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
  // The copy's id has an ending that is not known here, so it is matched with LIKE, while the text
  // must be the planted one, unchanged.
  EXPECT_EQ(query_text("SELECT config FROM node_config WHERE node_id LIKE '__app__.unreadable-%'"), "{not json");
}

TEST_F(StartupBinaryTest, AMissingTableIsCreatedAgainWithItsIndexesTriggersAndRows) {
  make_database();
  // In SQLite, dropping a table drops its indexes and triggers too, so each of them has to be put
  // back along with the table.
  exec_sql("DROP TABLE chat_sessions; DROP TABLE llm_preferences;");

  BinaryRun run(dir_, {}, env());
  auto url = start_ready(run);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  ASSERT_TRUE(page.connected);
  auto created = page.invoke(1, "chat_create_session", {{"title", "after the repair"}});
  ASSERT_EQ(created["kind"], "resolve") << created.dump();
  auto listed = page.invoke(2, "chat_list_sessions");
  ASSERT_EQ(listed["kind"], "resolve") << listed.dump();
  // Exactly one session: the rebuilt table began empty and takes new rows again.
  EXPECT_EQ(listed["value"].size(), 1u) << listed.dump();
  run.terminate();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_NE(diagnostics().find("数据表缺失，已按当前结构重建"), std::string::npos);
  // The seeded settings row, the memory-profile trigger and the indexes are back.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM llm_preferences WHERE singleton_id = 1"), "1");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                       "name = 'chat_sessions_bind_active_memory_profile'"),
            "1");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                       "name = 'idx_chat_sessions_owner_status_updated'"),
            "1");
  // The page sent a title and no profile, so "default" was filled in by the database or the
  // application. The table holds one row, which makes the first row the right one.
  EXPECT_EQ(query_text("SELECT memory_profile_id FROM chat_sessions"), "default");
}

TEST_F(StartupBinaryTest, AMissingTableThatCannotBeCreatedAgainIsFatal) {
  make_database();
  // The view takes the name of the dropped table, and SQLite keeps tables and views in one set of
  // names, so the table cannot be created again.
  exec_sql("DROP TABLE chat_sessions; CREATE VIEW chat_sessions AS SELECT 1 AS id;");
  // The log of make_database() goes first, so that the fault and the message looked for below can
  // only come from the failing start.
  fs::remove(orvane::testing::headless_log_path(dir_));
  BinaryRun run(dir_, {}, env());
  expect_storage_dialog(run, "desktop.startup.storage_init");
  EXPECT_NE(diagnostics().find("缺失的数据表无法重建"), std::string::npos);
}

TEST_F(StartupBinaryTest, ADatabaseOfANewerBuildIsRefusedAndLeftUntouched) {
  make_database();
  exec_sql("INSERT INTO _migrations (version) VALUES ('99999')");
  // Taken after exec_sql() has closed its connection, so the added version row is part of the
  // state that must stay the same.
  const std::string before = file_bytes(data_dir() / "orvane.db");
  fs::remove(orvane::testing::headless_log_path(dir_));

  BinaryRun run(dir_, {}, env());
  auto dialog = dialog_of(run);
  ASSERT_TRUE(dialog.is_object()) << run.out() << run.err();
  EXPECT_EQ(dialog["title"], "Orvane 启动失败");
  std::string text = dialog["text"];
  // The text opens differently from that of other storage faults, which is why
  // expect_storage_dialog() is not used, although error code and exit status are the same.
  EXPECT_TRUE(text.starts_with("Orvane 的本地数据由更新版本的 Orvane 写入")) << text;
  EXPECT_NE(text.find("错误代码：OVX-STORAGE-4101"), std::string::npos) << text;
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(diagnostics().find("newerSchema"), std::string::npos);
  EXPECT_EQ(file_bytes(data_dir() / "orvane.db"), before);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM _migrations WHERE version = '99999'"), "1");
}

TEST_F(StartupBinaryTest, FirstStartMigratesAndTheSecondMigratesNothing) {
  // The second start's log already holds the first start's line: wait for one more.
  auto injected = [&] {
    // One copy of the log serves the whole count; the positions found would mean nothing in a text
    // read again in between.
    const std::string log = diagnostics();
    std::size_t count = 0;
    for (auto at = log.find("StorageEngine + ConfigService 已注入 AppState"); at != std::string::npos;
         at = log.find("StorageEngine + ConfigService 已注入 AppState", at + 1))
      ++count;
    return count;
  };
  auto start_and_stop = [&] {
    // Counted before the process exists. Counted later, the new line might already be included,
    // and the wait for one more would then run out.
    const std::size_t before = injected();
    BinaryRun run(dir_, {}, env());
    EXPECT_TRUE(run.wait_for_line("ORVANE_SHELL_URL=")) << run.err();
    EXPECT_TRUE(eventually([&] { return injected() > before; })) << diagnostics();
    run.terminate();
    EXPECT_EQ(run.wait(), 0);
  };
  start_and_stop();
  ASSERT_TRUE(fs::exists(data_dir() / "orvane.db"));
  // The MCP manager enters the shared state before the storage engine.
  const std::string log = diagnostics();
  const auto mcp = log.find("MCP Manager 已注入 AppState");
  ASSERT_NE(mcp, std::string::npos) << log;
  // The log is written in the order of events, so comparing the two positions checks the order in
  // which the services were placed.
  EXPECT_LT(mcp, log.find("StorageEngine + ConfigService 已注入 AppState"));
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto count_migrations = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data_dir() / "orvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(applied_at) FROM _migrations", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    auto result = std::make_pair(sqlite3_column_int(stmt, 0),
                                 std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
  };
  // A newly added migration changes this number, and the one in the last line of this test with
  // it.
  EXPECT_EQ(count_migrations().first, 53);
  // Dated back, so a migration applied again would show in the latest date.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir() / "orvane.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE _migrations SET applied_at = '2000-01-01 00:00:00'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  start_and_stop();
  // A further row would raise the count to 54, and a migration applied again would carry today's
  // date, which as text sorts after the year 2000 and would show up as the maximum.
  EXPECT_EQ(count_migrations(), std::make_pair(53, std::string("2000-01-01 00:00:00")));
}

TEST_F(StartupBinaryTest, AgentRuntimePhaseFailsRunsTheLastProcessLeftBehind) {
  auto start = [&] {
    // Held by pointer, so the lambda can hand the running process to its caller, which decides
    // when to stop it.
    auto run = std::make_unique<BinaryRun>(dir_, std::vector<std::string>{}, env());
    EXPECT_TRUE(run->wait_for_line("ORVANE_SHELL_URL=")) << run->err();
    return run;
  };
  {
    auto first = start();
    EXPECT_TRUE(handed_over()) << diagnostics();
    first->terminate();
    EXPECT_EQ(first->wait(), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir() / "orvane.db").c_str(), &db), SQLITE_OK);
  // Two sets of rows that differ in age: 61 seconds counts as left behind, 30 seconds does not, so
  // the limit lies between the two. Chat sessions are inserted first, then agent sessions, then
  // runs, because each refers to the ids before it.
  const char* rows = R"(
    INSERT INTO chat_sessions (id, status) VALUES ('c-old', 'active'), ('c-new', 'active');
    INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory,
        provider_id, resource_snapshot_hash, status, updated_at)
      VALUES ('a-old', 'c-old', 'r-old', '/tmp/r-old', '/tmp', 'orvane', 'h', 'busy', datetime('now', '-61 seconds')),
             ('a-new', 'c-new', 'r-new', '/tmp/r-new', '/tmp', 'orvane', 'h', 'busy', datetime('now', '-30 seconds'));
    INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash, updated_at)
      VALUES ('run-old', 'a-old', 'orvane', 'm', 'running', 'h', datetime('now', '-61 seconds')),
             ('run-new', 'a-new', 'orvane', 'm', 'running', 'h', datetime('now', '-30 seconds'));)";
  ASSERT_EQ(sqlite3_exec(db, rows, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto run = start();
  auto status_of = [&](const std::string& sql) {
    sqlite3* read = nullptr;
    sqlite3_open_v2((data_dir() / "orvane.db").c_str(), &read, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(read, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);  // NULL until the row is failed
      if (text) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(read);
    return out;
  };
  // In SQL, joining with a NULL gives NULL, so the result stays empty until status, stop reason
  // and error category are all set; a half-filled row never matches.
  const std::string old_run =
      "SELECT status || '/' || stop_reason || '/' || error_category FROM agent_runs WHERE id = 'run-old'";
  EXPECT_TRUE(eventually([&] { return status_of(old_run) == "failed/unexpected_exit/unexpected_exit"; }))
      << status_of(old_run);
  // Read once without waiting, so the session must be marked no later than its run.
  EXPECT_EQ(status_of("SELECT status FROM agent_sessions WHERE id = 'a-old'"), "faulted");
  // Checked after the old run has been failed; before that, an unchanged status would prove
  // nothing.
  EXPECT_EQ(status_of("SELECT status FROM agent_runs WHERE id = 'run-new'"), "running");
  EXPECT_EQ(status_of("SELECT status FROM agent_sessions WHERE id = 'a-new'"), "busy");
  EXPECT_NE(diagnostics().find("Agent runtime service 已注入 AppState"), std::string::npos);
  run->terminate();
  EXPECT_EQ(run->wait(), 0);
}

TEST_F(StartupBinaryTest, AHeadlessStartWithNoPageReportsNoMissingWindow) {
  // A watchdog would look after 1 ms here, long before the start-up is over.
  auto shortened = env();
  shortened["ORVANE_STARTUP_WINDOW_WATCHDOG_MS"] = "1";
  BinaryRun run(dir_, {}, shortened);
  // Waits for the services but opens no ShellSocket, so the start goes through to its end without
  // a page.
  start_ready(run);
  // No page connects: there is no window that was meant to show, so no fault
  // (and with it no automatic bug report) is logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // That something does not happen cannot be polled for, hence the fixed pause before this single
  // reading of the log, which serves both checks.
  std::string log = diagnostics();
  EXPECT_EQ(log.find("desktop_startup_window"), std::string::npos) << log;
  EXPECT_EQ(log.find("OVX-CORE-9001"), std::string::npos) << log;
  run.terminate();
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
