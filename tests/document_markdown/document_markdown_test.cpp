// File to Markdown: the input checks before any converter starts, the
// cleaning of what the converter printed (UTF-8, NULs, the 512 KiB cut,
// trimming), the hidden standard error, through real converter programs and
// through the stand-in "doc-ai" component; and the two extension lists.
#include <gtest/gtest.h>

#include <fstream>

#include "document_markdown/document_markdown.hpp"
#include "fakes/block_on.hpp"
#include "python_components/doc_ai_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mdconv = orvane::document_markdown;
using orvane::python_runtime::testing::write_executable;

// Binary mode keeps every byte as written. A file that cannot be opened reads as an empty string,
// not as an error.
std::string markdown_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Both log and doc are initialised from dir.path(), so dir has to stay declared above them.
class MarkdownCommandTest : public ::testing::Test {
 protected:
  // A converter that logs its argument, prints `out` and `err` and exits with `code`.
  std::string converter(const std::string& out, const std::string& err = "", int code = 0) {
    // The output travels through a file and cat instead of the script text, so NULs, broken UTF-8
    // and 600,000-byte bodies reach the pipe unchanged.
    std::ofstream(dir.path() / "out", std::ios::binary) << out;
    std::ofstream(dir.path() / "err", std::ios::binary) << err;
    const auto script = dir.path() / "convert.sh";
    // The argument is logged before anything is printed, so a converter that goes on to fail still
    // counts as a run. The paths sit inside single quotes in the script, so the temporary
    // directory must not contain that character.
    write_executable(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\ncat '" +
                                 (dir.path() / "out").string() + "'\ncat '" + (dir.path() / "err").string() +
                                 "' >&2\nexit " + std::to_string(code) + "\n");
    // Each call overwrites the same three files and returns the same path, so a command kept from
    // an earlier call behaves like the latest one.
    return script.string();
  }
  orvane::Result<std::string> convert(const fs::path& file, std::string command) {
    return orvane::fakes::block_on(harness.runtime(),
                                   mdconv::convert_file_to_markdown_with_command(file, std::move(command)));
  }
  // A success is reported here and then yields an empty text, so error() is not read on a result
  // that holds a value and the caller's comparison fails too.
  std::string error_of(const orvane::Result<std::string>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? "" : result.error().display();
  }
  // Without a log file no converter has run; otherwise there is one line per run, because the
  // script appends.
  std::string runs() { return fs::exists(log) ? markdown_read_text(log) : ""; }

  orvane::storage::testing::TempDir dir;
  fs::path log = dir.path() / "runs.log";
  // Runs while the fixture is being built and leaves a small real file, so tests about output get
  // past the input checks.
  fs::path doc = [this] {
    std::ofstream(dir.path() / "a.docx") << "doc";
    return dir.path() / "a.docx";
  }();
  orvane::testing::DispatchHarness harness;
};

TEST_F(MarkdownCommandTest, InputChecksComeBeforeAnyProcess) {
  const auto command = converter("text");
  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(error_of(convert(dir.path() / "folder", command)), "非法输入: 请选择一个普通文件");
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(error_of(convert(dir.path() / "missing.pdf", command)).rfind("IO 错误: ", 0), 0u);

  const auto big = dir.path() / "big.pdf";
  std::ofstream(big).close();
  // 50 * 1024 * 1024 is 52,428,800, so this file is one byte over the limit.
  fs::resize_file(big, 52'428'801);  // sparse: no disk used
  EXPECT_EQ(error_of(convert(big, command)), "非法输入: 文件超过 50MB，暂不进入 Markdown 转换");
  // The log accumulates over the test, so one empty reading covers the folder, the missing file
  // and the oversized file together.
  EXPECT_EQ(runs(), "");

  // Exactly 50 MiB is still accepted: the limit is inclusive.
  fs::resize_file(big, 52'428'800);
  auto converted = convert(big, command);
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  EXPECT_EQ(*converted, "text");
  // One line means one run, with the file's full path as the first argument.
  EXPECT_EQ(runs(), big.string() + "\n");
}

TEST_F(MarkdownCommandTest, OutputIsCleanedCutAndTrimmed) {
  const std::string marker(mdconv::kTruncatedMarker);
  struct Case {
    std::string name;
    std::string out;
    std::string expected;
  };
  const std::string han = "\xE4\xB8\xAD";  // one three-byte character
  // The limit is 512 * 1024 = 524,288 bytes. In the third case 524,287 letters leave room for just
  // one byte of the three-byte character, so the whole character is dropped and the marker follows
  // the letters. The NUL case passes its length, 5, because a plain literal would end at the first
  // NUL. The last case shows that the ideographic space U+3000 is trimmed like ASCII blanks.
  const std::vector<Case> cases = {
      {"longer than the limit", std::string(600'000, 'a'), std::string(524'288, 'a') + marker},
      {"exactly the limit", std::string(524'288, 'a'), std::string(524'288, 'a')},
      {"cut inside a character", std::string(524'287, 'a') + han + "bbbb", std::string(524'287, 'a') + marker},
      {"NULs removed", std::string("a\0b\0c", 5), "abc"},
      {"trimmed", "\n\u3000 # Title\n\n", "# Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert(doc, converter(c.out));
    ASSERT_TRUE(converted.has_value()) << converted.error().display();
    EXPECT_EQ(*converted, c.expected);
  }
}

TEST_F(MarkdownCommandTest, FailuresNeverShowTheConvertersStandardError) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    int code;
    std::string expected;
  };
  // A non-zero exit discards what was printed, and the message depends only on whether standard
  // error held something. With exit 0, output that is empty after cleaning is an error as well.
  // The index in the UTF-8 messages counts bytes from zero: "ab" fills 0 and 1, so the bad byte is
  // at 2. The literal is split before "cd" because a hex escape would otherwise swallow those
  // letters as further digits.
  const std::vector<Case> cases = {
      {"traceback", "partial", "Traceback (most recent call last):\n  secret-token\n", 2,
       "MarkItDown 转换失败: 组件执行失败，错误详情已隐藏"},
      {"silent", "", "", 2, "MarkItDown 转换失败: 组件未返回错误详情"},
      {"only blanks", " \n\t\n ", "", 0, "MarkItDown 未提取到文本"},
      {"only NULs", std::string("\0\0", 2), "", 0, "MarkItDown 未提取到文本"},
      {"invalid byte", "ab\xFF" "cd", "", 0, "MarkItDown 输出不是 UTF-8: invalid utf-8 sequence from index 2"},
      {"cut short", "ab\xE4\xB8", "", 0, "MarkItDown 输出不是 UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(convert(doc, converter(c.out, c.err, c.code))), c.expected);
  }
}

TEST_F(MarkdownCommandTest, ProgramsThatDoNotStartOrDoNotEndFail) {
  EXPECT_EQ(error_of(convert(doc, (dir.path() / "no-such-converter").string())).rfind("markitdown 启动失败: ", 0), 0u);
  // An empty command is reported as a failed start, just like a path that does not exist.
  EXPECT_EQ(error_of(convert(doc, "")).rfind("markitdown 启动失败: ", 0), 0u);

  const auto slow = dir.path() / "slow.sh";
  write_executable(slow, "#!/bin/sh\nsleep 30\n");
  // One second against a script that sleeps for 30 makes the time-out certain. The setter is a
  // free function, not part of the fixture, so the longer limit is put back before the result is
  // checked; later conversions would otherwise inherit the short one.
  mdconv::set_converter_timeout_for_tests(std::chrono::milliseconds(1000));
  auto timed_out = convert(doc, slow.string());
  mdconv::set_converter_timeout_for_tests(std::chrono::seconds(120));
  EXPECT_EQ(error_of(timed_out), "markitdown 转换超时");
}

// Extensions are compared as given: upper case, a leading dot or a leading blank is no match. The
// lists overlap in html, htm and xml, so a caller cannot treat them as exclusive. A missing
// extension belongs to neither.
TEST(MarkdownExtensionLists, MatchBytesExactly) {
  const std::vector<std::string> plain = {"c",   "h",   "md",  "ts",   "js",   "rs",   "py",   "go",  "rb",  "txt",
                                          "csv", "tsv", "yml", "sql",  "log",  "ini",  "tsx",  "jsx", "php", "cpp",
                                          "css", "htm", "xml", "json", "toml", "yaml", "java", "html", "markdown"};
  const std::vector<std::string> convertible = {"docx", "xlsx", "pptx", "html", "pdf", "xls", "htm", "xml"};
  for (const auto& ext : plain) EXPECT_TRUE(mdconv::is_plain_text_ext(ext)) << ext;
  for (const auto& ext : convertible) EXPECT_TRUE(mdconv::is_markdown_convertible(ext)) << ext;
  for (const char* ext : {"MD", "Markdown", ".md", " md", "docx", "pdf", "png", ""})
    EXPECT_FALSE(mdconv::is_plain_text_ext(std::string(ext))) << ext;
  for (const char* ext : {"PDF", ".pdf", "doc", "ppt", "txt", "md", "png", ""})
    EXPECT_FALSE(mdconv::is_markdown_convertible(std::string(ext))) << ext;
  EXPECT_FALSE(mdconv::is_plain_text_ext(std::nullopt));
  EXPECT_FALSE(mdconv::is_markdown_convertible(std::nullopt));
  EXPECT_EQ(mdconv::summarize_stderr("x"), "组件执行失败，错误详情已隐藏");
  EXPECT_EQ(mdconv::summarize_stderr(""), "组件未返回错误详情");
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class MarkdownDocAiTest : public orvane::python_components::testing::DocAiFixture {};

TEST_F(MarkdownDocAiTest, TheAppFormRunsTheMarkitdownToolOfTheInstalledComponent) {
  std::ofstream(dir.path() / "a.pdf") << "%PDF-";
  const auto file = dir.path() / "a.pdf";
  // Called three times with the same file, so each different result comes from what changed in the
  // installation in between.
  auto convert = [&] {
    return orvane::fakes::block_on(harness.runtime(), mdconv::convert_file_to_markdown_with_app(file, harness.shell));
  };
  auto no_python = convert();
  ASSERT_FALSE(no_python.has_value());
  EXPECT_EQ(no_python.error().display(), "Orvane 专用 Python Runtime 未安装，请先在设置里启用运行环境");

  // The component has to be published before the update command can install it, and Python is
  // added last; the conversion then has both parts it needs.
  publish_both();
  auto installed = harness.call("plugin_update_markitdown");
  ASSERT_TRUE(installed && installed->ok);
  install_python();
  auto converted = convert();
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  auto printed = nlohmann::json::parse(*converted);
  EXPECT_EQ(printed["tool"], "markitdown");
  EXPECT_EQ(printed["argument"], file.string());

  // This file, placed in the installed component, is the only change before the next conversion,
  // which then fails with the same hidden-detail message as a plain command.
  std::ofstream(component_dir("doc-ai") / "python" / "orvane_doc_ai" / "markitdown.exit") << "2";
  auto failed = convert();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "MarkItDown 转换失败: 组件执行失败，错误详情已隐藏");
}

}  // namespace
