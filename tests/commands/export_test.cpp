/*
 * Drives the export_save_files command through an in-process dispatcher whose shell answers the
 * save dialogs from values set by the test, then checks the fault code or the true/false answer
 * and the bytes left on disk. Fixture tests set the dialog answer first, call save, and look at
 * the dialog requests the shell recorded. Two tests stand outside the fixture: one feeds the
 * base64 decoder directly, the other runs the real program headless and scripts its dialogs with a
 * text file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "commands/export.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/binary_runner.hpp"
#include "support/files.hpp"
#include "support/shell_client.hpp"
#include "util/base64.hpp"

namespace orvane::commands::export_files {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, just like an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using orvane::testing::write_file;

nlohmann::json file(std::string name, std::string base64) {
  return {{"filename", std::move(name)}, {"bytesBase64", std::move(base64)}};
}

class ExportTest : public ::testing::Test {
 protected:
  // A command missing from the table gives no answer; the test is then marked failed and goes on
  // with a rejected answer, so callers need no check of their own.
  ipc::Answer save(nlohmann::json files) {
    auto answer = harness.call("export_save_files", {{"files", std::move(files)}});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ipc::Answer::reject("unknown"));
  }
  // A refusal that is plain text, or an object without a code, yields "", so the caller's
  // comparison fails with a readable message instead of throwing.
  static std::string code(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_object() ? answer.value.value("code", "") : "";
  }

  testing::DispatchHarness harness;
  storage::testing::TempDir dir;
};

TEST_F(ExportTest, BadNamesAndBodiesAreRefusedBeforeAnyDialog) {
  // The last case pairs a valid file with a bad one: a single bad entry refuses the whole batch,
  // and no dialog opens for ok.pdf either.
  const nlohmann::json cases[] = {
      nlohmann::json::array(),
      {file("notes.txt", "aGk=")},
      {file("notes.md", "aGk=")},
      {file("report", "aGk=")},
      {file(".pdf", "aGk=")},
      {file("   ", "aGk=")},
      {file("a/b.pdf", "aGk=")},
      {file("a\\b.pdf", "aGk=")},
      {file("ok.pdf", "aGk")},       // padding missing
      {file("ok.pdf", "a*k=")},      // outside the alphabet
      {file("ok.pdf", "aGk="), file("bad.txt", "aGk=")},
  };
  for (const auto& files : cases) EXPECT_EQ(code(save(files)), "OVX-FILE-4003") << files;
  EXPECT_TRUE(harness.shell.save_requests.empty());
  // A missing key is the dispatcher's refusal: the same fault code, and still no dialog.
  EXPECT_EQ(code(save({{{"filename", "x.pdf"}}})), "OVX-FILE-4003");
  EXPECT_TRUE(harness.shell.save_requests.empty());
}

TEST_F(ExportTest, UpperCaseExtensionNamesItsFilterAndWritesTheBytes) {
  auto target = dir.path() / "chosen.pdf";
  // Longer than the 11 bytes written later, so an overwrite that did not truncate would leave a
  // tail and fail the comparison.
  write_file(target, "old contents that are longer");
  harness.shell.save_answer = target;
  // The command accepts whitespace around the base64, although util::base64_decode itself refuses
  // a trailing newline (see Base64IsStrict).
  auto answer = save({file("REPORT.PDF", " \n aGVsbG8gd29ybGQ=\r\n")});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, true);
  ASSERT_EQ(harness.shell.save_requests.size(), 1u);
  const auto& options = harness.shell.save_requests[0];
  EXPECT_EQ(options.default_name, "REPORT.PDF");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].first, "PDF");
  EXPECT_EQ(options.filters[0].second, std::vector<std::string>{"PDF"});
  EXPECT_EQ(read_file(target), "hello world");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"chosen.pdf"}) << "no temporary file stays behind";
}

TEST_F(ExportTest, CancellingTheSecondDialogWritesNothing) {
  // The first dialog is accepted and the second cancelled. Since a.docx must not exist afterwards,
  // writing may start only once every dialog has an answer. Cancelling is a successful answer of
  // false, not a fault.
  harness.shell.save_answers = {dir.path() / "a.docx", std::nullopt};
  auto answer = save({file("a.docx", "YQ=="), file("b.xlsx", "Yg==")});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, false);
  EXPECT_EQ(harness.shell.save_requests.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "a.docx"));
}

TEST_F(ExportTest, TargetFaultsByKind) {
  fs::create_directory(dir.path() / "folder");
  write_file(dir.path() / "plain", "x");
  struct Case {
    fs::path target;
    std::string code;
  };
  // A missing parent folder has its own code, 4002; the other targets share 4003. The ".." path is
  // refused even though the folder it leads to exists.
  const Case cases[] = {
      {dir.path() / "folder", "OVX-FILE-4003"},           // an existing directory
      {dir.path() / "plain" / "x.pdf", "OVX-FILE-4003"},  // parent is a file
      {dir.path() / "deleted" / "x.pdf", "OVX-FILE-4002"},
      {dir.path() / ".." / "x.pdf", "OVX-FILE-4003"},
  };
  for (const auto& c : cases) {
    harness.shell.save_answer = c.target;
    EXPECT_EQ(code(save({file("x.pdf", "eA==")})), c.code) << c.target;
  }
}

TEST_F(ExportTest, FolderWithoutWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  auto locked = dir.path() / "locked";
  fs::create_directory(locked);
  // Read and execute without write: the folder can be inspected, but no file can be created in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  harness.shell.save_answer = locked / "x.pptx";
  EXPECT_EQ(code(save({file("x.pptx", "eA==")})), "OVX-FILE-4001");
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(ExportTest, FailedWriteLeavesTheExistingFileWhole) {
  // The temporary sibling's name is longer than a file name may be, so the
  // write fails after the target was chosen; the old file must survive.
  auto target = dir.path() / (std::string(246, 'n') + ".pdf");
  // The name has 246 + 4 = 250 characters, within the usual limit of 255, so this write works
  // while a sibling name more than five characters longer cannot be created.
  write_file(target, "precious");
  harness.shell.save_answer = target;
  EXPECT_EQ(code(save({file("x.pdf", "eA==")})), "OVX-FILE-4004");
  EXPECT_EQ(read_file(target), "precious");
}

TEST(ExportUnitTest, Base64IsStrict) {
  EXPECT_EQ(util::base64_decode(""), "");
  EXPECT_EQ(util::base64_decode("TWFu"), "Man");
  EXPECT_EQ(util::base64_decode("TWE="), "Ma");
  EXPECT_EQ(util::base64_decode("TQ=="), "M");
  // TWF= and TR== have the right shape but leftover bits: F is 5 (000101), and its last two bits
  // belong to no byte, so they must be zero, as in E, 4 (000100).
  for (const char* bad : {"TWE", "TQ=", "T===", "TW=u", "TWF=", "TR==", "TWFu\n"})
    EXPECT_EQ(util::base64_decode(bad), std::nullopt) << bad;
}

TEST(ExportHeadlessTest, ScriptedAnswersThroughTheRealBinary) {
  auto dir = orvane::testing::unique_temp_dir("export");
  auto answers = dir / "answers.txt";
  // One answer per line: a path, then an empty line, then nothing for the third call.
  write_file(answers, (dir / "first.pdf").string() + "\n\n");
  auto env = orvane::testing::headless_env(dir);
  env["ORVANE_HEADLESS_SAVE_ANSWERS"] = answers.string();
  {
    // The inner scope destroys the page and the run before the directory they use is read and
    // removed.
    orvane::testing::BinaryRun run(dir, {}, env);
    auto url = orvane::testing::shell_url(run);
    ASSERT_TRUE(url) << run.err();
    orvane::testing::ShellSocket page(*url, url->token, url->origin());
    ASSERT_TRUE(page.connected);
    auto saved = page.invoke(1, "export_save_files", {{"files", {file("a.pdf", "JVBERi0=")}}});
    EXPECT_EQ(saved["kind"], "resolve");
    EXPECT_EQ(saved["value"], true);
    auto cancelled = page.invoke(2, "export_save_files", {{"files", {file("b.pdf", "JVBERi0=")}}});
    EXPECT_EQ(cancelled["value"], false) << "an empty line cancels";
    auto no_more = page.invoke(3, "export_save_files", {{"files", {file("c.pdf", "JVBERi0=")}}});
    EXPECT_EQ(no_more["value"], false) << "no answer left cancels";
  }
  EXPECT_EQ(read_file(dir / "first.pdf"), "%PDF-");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::commands::export_files
