// The process entry through the real binary: the self-check option, the
// single-instance lock in the data folder and a data folder that cannot be
// created.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "support/binary_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvane::testing::BinaryRun;
namespace fs = std::filesystem;

// Starts the built binary with a headless environment and checks its exit status, its output and
// the files in its data folder. Each BinaryRun is one process, and launches that use env() share
// one data folder, which is how they meet each other's lock and reopen socket. A printed
// ORVANE_SHELL_URL= line means that an instance is up, so tests wait for it before they start a
// rival or look at the lock.
class ProcessEntryTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return orvane::testing::headless_env(dir_); }
  fs::path data_dir() const { return orvane::testing::headless_data_dir(dir_); }
  std::string lock_text() const {
    std::ifstream in(data_dir() / ".orvane-desktop.lock");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A non-blocking client of the running instance's reopen socket; false
  // beside it when the connect was refused.
  std::pair<int, bool> reopen_client() const {
    // Non-blocking, so that a connect to a full backlog fails at once instead of waiting for room.
    // The caller must close the descriptor whether or not the connect succeeded.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (data_dir() / ".orvane-desktop.sock").string();
    // Copies one byte less than the field holds; the zeroed struct then supplies the end of the
    // string.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return {fd, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0};
  }

  orvane::testing::TempDir tmp_;
  // Initialised from tmp_, so it must be declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(ProcessEntryTest, SelfCheckOptionMisuse) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string usage = std::string("用法: ") + orvane::testing::binary_path().string() +
                            " --runtime-self-check-output <absolute-json-path>\n";
  // A blank path counts as a missing one. The path is not trimmed, so " /abs.json" with its
  // leading space is not absolute.
  const std::vector<Case> cases = {
      {{"--runtime-self-check-output"}, usage},
      {{"--runtime-self-check-output", "  "}, usage},
      {{"--runtime-self-check-output", "/a.json", "/b.json"}, "--runtime-self-check-output 只接受一个输出路径\n"},
      {{"--runtime-self-check-output", " /abs.json"}, "--runtime-self-check-output 必须使用绝对路径\n"},
      {{"--runtime-self-check-output", "rel.json"}, "--runtime-self-check-output 必须使用绝对路径\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "alone");
    BinaryRun run(dir_, c.args, env());
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.err(), c.message);
    EXPECT_FALSE(fs::exists(data_dir() / ".orvane-desktop.lock")) << "no lock before the option is checked";
  }
}

// The option counts only as the first argument; behind another one the program starts normally,
// and the missing path is no error.
TEST_F(ProcessEntryTest, OptionInSecondPositionIsIgnored) {
  BinaryRun run(dir_, {"--other", "--runtime-self-check-output"}, env());
  EXPECT_TRUE(run.wait_for_line("ORVANE_SHELL_URL=")) << run.err();
  run.kill();
}

TEST_F(ProcessEntryTest, SecondInstanceStopsAndLeavesTheLockAlone) {
  BinaryRun first(dir_, {}, env());
  ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=")) << first.err();
  const std::string held = lock_text();
  EXPECT_EQ(held, "pid=" + std::to_string(first.pid()) + "\n");

  BinaryRun second(dir_, {}, env());
  // Being the second instance is not a failure: the status is 0 and only the message tells. The
  // lock text must be unchanged, so a launch may not overwrite the file before it holds the lock.
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(), "Orvane 已在运行；为保护会话、运行时和诊断日志，本次启动已停止。\n");
  EXPECT_EQ(lock_text(), held);

  first.kill();
  // With the first instance gone the lock can be taken again, and the new holder's pid replaces
  // the old one.
  BinaryRun third(dir_, {}, env());
  ASSERT_TRUE(third.wait_for_line("ORVANE_SHELL_URL=")) << third.err();
  EXPECT_EQ(lock_text(), "pid=" + std::to_string(third.pid()) + "\n");
  auto perms = fs::status(data_dir() / ".orvane-desktop.lock").permissions();
  // Exactly 0600 for the lock file and 0700 for the folder; the mask leaves special bits such as
  // setgid out of the comparison.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ProcessEntryTest, OneInstancePerDataFolderWhereverTheLogsGo) {
  BinaryRun first(dir_, {}, env());
  ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=")) << first.err();
  auto other_logs = env();
  // Only the log folder differs, and the lock lies in the data folder, so the second launch is
  // stopped all the same.
  other_logs["ORVANE_DIAGNOSTIC_LOG_DIR"] = (dir_ / "other-logs").string();
  BinaryRun second(dir_, {}, other_logs);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(), "Orvane 已在运行；为保护会话、运行时和诊断日志，本次启动已停止。\n");
}

TEST_F(ProcessEntryTest, ASilentReopenClientHoldsUpNoLaterLaunch) {
  BinaryRun first(dir_, {}, env());
  ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=")) << first.err();
  // Clients that connect and never write, more than the listen backlog holds.
  std::vector<int> silent;
  // Whether each connect succeeds does not matter here; the descriptors stay open so that the
  // connections remain pending or silent during the later launches.
  for (int i = 0; i < 8; ++i) silent.push_back(reopen_client().first);
  for (int i = 0; i < 2; ++i) {
    BinaryRun later(dir_, {}, env());
    EXPECT_EQ(later.wait(std::chrono::seconds(3)), 0) << "launch " << i;
  }
  for (int fd : silent) ::close(fd);
}

// Launches at once wait their turn in the reopen socket's backlog: with the
// instance stopped, so that it accepts none, ten connect and none is refused.
TEST_F(ProcessEntryTest, TenLaunchesAtOnceAreQueuedNotRefused) {
  BinaryRun first(dir_, {}, env());
  ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=")) << first.err();
  // The kernel queues connections for a stopped process too, so this measures the backlog alone,
  // without any help from accept.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  std::vector<int> waiting;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto [fd, connected] = reopen_client();
    if (!connected) ++refused;
    waiting.push_back(fd);
  }
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(refused, 0);
  for (int fd : waiting) ::close(fd);
}

TEST_F(ProcessEntryTest, UnusableDataFolderEndsWithStatusOne) {
  fs::create_directories(data_dir().parent_path());
  // A regular file takes the folder's path, so the folder cannot be created, nor a lock inside it.
  std::ofstream(data_dir()) << "a file where the directory should be";
  BinaryRun run(dir_, {}, env());
  // No folder means nothing to guard: storage start-up shows its fatal dialog.
  EXPECT_TRUE(run.wait_for_line("ORVANE_SHELL_DIALOG=")) << run.err();
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.out().find("OVX-STORAGE-4101"), std::string::npos) << run.out();
}

TEST_F(ProcessEntryTest, NoLogLocationEndsWithStatusOne) {
  // The environment names neither a home nor a data or log folder, so there is no place to put the
  // lock, and the launch ends before any shell starts.
  BinaryRun run(dir_, {}, {{"ORVANE_SHELL", "browser"}});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), "Orvane 无法建立桌面实例保护：无法定位桌面实例锁目录\n");
}

TEST_F(ProcessEntryTest, PdfExporterSubModeNeedsExactlyOne) {
  auto with = env();
  with["ORVANE_OFFICE_PDF_PLUGIN"] = "1";
  // The same argument without the variable gives status 2 and the usage text; status 5 shows that
  // the exporter mode is chosen before the option is looked at.
  BinaryRun exporter(dir_, {"--runtime-self-check-output"}, with);
  EXPECT_EQ(exporter.wait(), 5);
  EXPECT_EQ(exporter.err(), "office_pdf_exporter_protocol_mismatch\n");
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  // The value is compared as it stands: "1 " with a trailing space is not "1", and the program
  // starts as usual.
  for (const char* value : {"true", "1 ", "0"}) {
    with["ORVANE_OFFICE_PDF_PLUGIN"] = value;
    BinaryRun normal(dir_, {}, with);
    EXPECT_TRUE(normal.wait_for_line("ORVANE_SHELL_URL=")) << value;
    normal.kill();
  }
}

}  // namespace
