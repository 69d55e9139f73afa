// help_think_add_file through the dispatcher on a real database and real
// files: one row per session and content, the read limits, the redaction
// rules, the faults; documents through a converter program in place of the
// document component.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/block_on.hpp"
#include "help_think/attachments.hpp"
#include "help_think/help_think_test_support.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ipc::Json;

// Files with chosen bytes are written to a temporary directory and added to one of two sessions,
// and the reply is checked against the stored rows. Content decides both identity, one row per
// session and hash, and the summary: readable text is redacted and cut, documents are converted
// first, and anything else gets a fixed note. Most tests go through the command; the converter and
// concurrency test calls the C++ function directly so that it can name its own converter.
class HelpThinkFileTest : public HelpThinkTest {
 protected:
  // Both sessions must exist before a file is added, since storing a summary for an unknown
  // session is a fault.
  void SetUp() override {
    HelpThinkTest::SetUp();
    session("s1", "user-1");
    session("s2", "user-1");
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto path = files.path() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before the path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Returns the raw answer so that fault tests can look at it; added() is the variant that expects
  // success.
  ipc::Answer add(const std::string& session_id, const fs::path& path) {
    return call("help_think_add_file", {{"sessionId", session_id}, {"path", path.string()}});
  }
  Json added(const std::string& session_id, const fs::path& path) {
    auto answer = add(session_id, path);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return page_json(answer);
  }
  storage::testing::TempDir files;
};

// Must match the product's text exactly; only the file name varies.
std::string note(const std::string& name) {
  return "已添加文件 " + name + "。当前只读取文本类文件和 10MB 内的 PDF/Word/Excel/PPT/HTML；此文件暂只用于记录名称、类型和大小。";
}

TEST_F(HelpThinkFileTest, TheSameContentIsStoredOncePerSessionAndReadBackAsStored) {
  const std::string content = "# 周报\n电话13812345678";
  auto first = added("s1", write("notes.md", content));
  EXPECT_EQ(first["filename"], "notes.md");
  EXPECT_EQ(first["fileExt"], "md");
  // The size is in bytes, so each Chinese character counts as three in UTF-8.
  EXPECT_EQ(first["fileSize"], content.size());
  // The mask keeps the first digit and replaces the other ten, so the number keeps its length of
  // 11.
  EXPECT_EQ(first["redactedSummary"], "# 周报\n电话1**********");
  EXPECT_EQ(first["redactionStats"], Json({{"fieldsRedacted", 1}}));
  EXPECT_TRUE(first["createdAt"].get<std::string>().ends_with("+00:00"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 9u);

  // Same bytes under another name and extension: the first row is answered, with its original
  // filename.
  auto again = added("s1", write("other-name.txt", "# 周报\n电话13812345678"));
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["filename"], "notes.md");
  const auto stored = again["createdAt"].get<std::string>();
  // A fresh reply ends in +00:00, while a stored time has 19 characters with a space at index 10,
  // such as 2026-01-01 00:00:01. The format therefore shows that this reply came from the row.
  EXPECT_EQ(stored.size(), 19u) << stored;
  EXPECT_EQ(stored[10], ' ');
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_file_summaries WHERE session_id = 's1'"), "1");
  EXPECT_NE(added("s2", write("notes.md", "# 周报\n电话13812345678"))["id"], first["id"]);
  EXPECT_EQ(scalar("SELECT redaction_stats FROM help_think_file_summaries WHERE id = '" + first["id"].get<std::string>() + "'"),
            R"({"fieldsRedacted":1})");

  // Attached, the summary reaches the assessment's source context.
  auto assessed = assess({{"sessionId", "s1"}, {"draftInput", ""}, {"attachedFileIds", {first["id"], "missing-id"}}});
  // The unknown file id does not fail the assessment, and the attached text does not become the
  // goal.
  EXPECT_EQ(assessed["fields"]["goal"], "从 chat 提炼的工作流需求");
  auto plain = assess({{"sessionId", "s1"}, {"draftInput", ""}});
  EXPECT_NE(assessed["sourceHash"], plain["sourceHash"]);
}

TEST_F(HelpThinkFileTest, OnlySmallTextFilesAreReadAndOtherFilesGetTheNote) {
  // 131,072 bytes (128 × 1024) is the largest text file read, and its summary is cut to 1200
  // characters. One byte more and only the note is stored.
  auto limit = added("s1", write("limit.txt", std::string(131'072, 'a')));
  EXPECT_EQ(limit["redactedSummary"], std::string(1200, 'a'));
  auto over = added("s1", write("over.txt", std::string(131'073, 'a')));
  EXPECT_EQ(over["redactedSummary"], note("over.txt"));
  EXPECT_EQ(over["redactionStats"], Json({{"fieldsRedacted", 0}}));
  // The hash covers the whole content even when the text is not read, so duplicates are still
  // recognised.
  EXPECT_EQ(over["fileSha256"], util::sha256_hex(std::string(131'073, 'a')));
  auto upper = added("s1", write("A.TXT", "ok text"));
  EXPECT_EQ(upper["fileExt"], "txt");
  EXPECT_EQ(upper["redactedSummary"], "ok text");
  auto bare = added("s1", write("README", "plain"));
  EXPECT_TRUE(bare["fileExt"].is_null());
  EXPECT_EQ(bare["redactedSummary"], note("README"));
  // An empty file is a text file by extension but has nothing to summarise, so it gets the note.
  auto empty = added("s1", write("empty.txt", ""));
  EXPECT_EQ(empty["redactedSummary"], note("empty.txt"));
  EXPECT_EQ(empty["fileSha256"], util::sha256_hex(""));
  // The literal is split because "\xffb" would be read as one hex escape. The invalid byte comes
  // back as U+FFFD, three bytes in UTF-8, and the rest of the text survives.
  auto broken = added("s1", write("bad.txt", "a\xff" "b"));
  EXPECT_EQ(broken["redactedSummary"], "a\xEF\xBF\xBD" "b");
}

TEST_F(HelpThinkFileTest, MissingDirectoriesUnreadableFilesAndFailedConversionsAreFaults) {
  fs::create_directories(files.path() / "folder");
  // Root reads any file it may open; a write-only kernel attribute refuses it too.
  fs::path unreadable = write("secret.txt", "x");
  ::chmod(unreadable.c_str(), 0);
  if (::geteuid() == 0) unreadable = "/sys/bus/cpu/uevent";
  struct Case {
    fs::path path;
    std::string code;
    std::string source;
  };
  // A missing path and an unreadable file are io faults with different codes, and a directory is a
  // validation fault. The PDF has a readable extension but its conversion fails, which is a fault
  // and not a reason to fall back to the note.
  const Case cases[] = {{files.path() / "missing.txt", "OVX-FILE-4002", "io"},
                        {files.path() / "folder", "OVX-FILE-4003", "validation"},
                        {unreadable, "OVX-FILE-4001", "io"},
                        {write("report.pdf", "%PDF-1.4"), "OVX-CORE-9001", "internal"}};
  for (const auto& c : cases) {
    auto answer = add("s1", c.path);
    EXPECT_EQ(fault_code(answer), c.code) << c.path;
    auto fault = events->last_fault();
    EXPECT_EQ(fault["operation"], "help_think.add_file");
    EXPECT_EQ(fault["source_kind"], c.source) << c.path;
  }
  // The file itself is readable, so the fault arises only when the summary is stored against the
  // missing session.
  EXPECT_EQ(fault_code(add("no-such-session", write("x.txt", "fresh"))), "OVX-STORAGE-4102");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_file_summaries"), "0");
}

TEST(HelpThinkRedactionTest, NumbersAreMaskedUnlessGluedToLettersOrDigits) {
  struct Case {
    std::string text;
    std::string summary;
    std::uint32_t count;
  };
  // A mobile number needs 11 digits with an accepted start: 138 is masked, 128 is not. Eighteen
  // plain digits become a bank card, while 17 digits with x or X become an ID card. An underscore
  // counts as glued, but a Chinese character does not, so 电话138… is still masked.
  const Case cases[] = {{"13812345678", "1**********", 1},
                        {"电话13812345678。", "电话1**********。", 1},
                        {"ab13812345678", "ab13812345678", 0},
                        {"12812345678", "12812345678", 0},
                        {"123456789012345678", "[BANK_CARD]", 1},
                        {"1234567890123456", "[BANK_CARD]", 1},
                        {"12345678901234567X 与 12345678901234567x", "[ID_CARD] 与 [ID_CARD]", 2},
                        {"卡号6222021234567890123", "卡号[BANK_CARD]", 1},
                        {"x_13812345678", "x_13812345678", 0}};
  for (const auto& c : cases) {
    auto r = help_think::summarize_redacted_text(c.text);
    // An assertion that stops the test, because the lines below dereference the result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, c.summary) << c.text;
    EXPECT_EQ(r->redactions, c.count) << c.text;
  }
  // 1195 letters leave room for five of the eleven digits before the 1200 limit. The number
  // follows a letter, so it is not masked and its first five digits remain.
  std::string long_text(1195, 'a');
  long_text += "13812345678";
  EXPECT_EQ(help_think::summarize_redacted_text(long_text)->text, std::string(1195, 'a') + "13812");
}

TEST_F(HelpThinkFileTest, DocumentsGoThroughTheConverterUpToTenMegabytes) {
  // The script ignores its arguments and prints fixed text, so finding that text in a summary
  // proves the file went through the converter.
  const auto script = files.path() / "convert.sh";
  python_runtime::testing::write_executable(script, "#!/bin/sh\nprintf '# 转换结果\\n手机 13912345678\\n'\n");
  auto run_add = [&](const fs::path& path) {
    std::string session_id = "s1";
    std::string file = path.string();
    std::optional<std::string> converter = script.string();
    auto task = help_think::add_file_summary_with_options(*engine, harness.runtime(), harness.shell, std::move(session_id),
                                                          std::move(file), std::move(converter));
    return fakes::block_on(harness.runtime(), std::move(task));
  };
  auto doc = run_add(write("plan.docx", "doc"));
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  // Converter output passes through the same redaction as a text file, and its trailing newline is
  // dropped.
  EXPECT_EQ(doc->redacted_summary, "# 转换结果\n手机 1**********");
  EXPECT_EQ(doc->redaction_stats, Json({{"fieldsRedacted", 1}}));
  auto exact = write("exact.pdf", "");
  // Growing the file pads it with zero bytes to exactly 10 × 1024 × 1024, the last size still
  // converted. One byte more gives the note.
  fs::resize_file(exact, 10'485'760);
  EXPECT_EQ(run_add(exact)->redacted_summary, "# 转换结果\n手机 1**********");
  auto bigger = write("bigger.pdf", "x");
  fs::resize_file(bigger, 10'485'761);
  EXPECT_EQ(run_add(bigger)->redacted_summary, note("bigger.pdf"));

  // Two additions of one content at once both answer the one stored row.
  auto same = write("same.txt", "同一份内容");
  auto start = [&] {
    std::string session_id = "s2";
    std::string file = same.string();
    std::optional<std::string> no_converter;
    auto task = help_think::add_file_summary_with_options(*engine, harness.runtime(), harness.shell, std::move(session_id),
                                                          std::move(file), std::move(no_converter));
    return storage::testing::start_task(harness.runtime(), std::move(task));
  };
  // Both tasks are started before either result is awaited, so they can overlap. Whichever finds
  // the content already stored must answer that row instead of failing or adding a second one.
  auto one = start();
  auto two = start();
  auto a = one.get();
  auto b = two.get();
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_file_summaries WHERE session_id = 's2'"), "1");
}

}  // namespace
}  // namespace orvane::testing
