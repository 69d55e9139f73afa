// The artifact copy tool through the registry of a real start: the layout
// under the data directory, numbered names that never replace a file, the
// name rules and the three sources.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "tools/tool_plugins/artifact.hpp"
#include "tools/tool_plugins/tool_plugins_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = orvane::tools::tool_plugins;
using nlohmann::json;
using orvane::office_runtime::testing::read;
using orvane::office_runtime::testing::write;

constexpr const char* kTool = "orvane.artifact.write_copy";
// SHA-256 of the three bytes "abc" as 64 lower-case hex digits. Both the tool's answer and the
// direct digest test compare against it, so a change of case or a prefix would fail in both
// places.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class ArtifactCopyTest : public tp::testing::ToolPluginsFixture {
 protected:
  // Expected paths start from the canonical data directory because the tool's "path" is compared
  // as plain text; a temporary directory reached through a symlink would otherwise differ.
  // fs::canonical needs the directory to exist already.
  fs::path artifacts(const std::string& workflow, const std::string& execution) {
    return fs::canonical(data) / "workflows" / workflow / "runs" / execution / "artifacts";
  }
};

TEST_F(ArtifactCopyTest, ContentLandsInTheDefaultRunAndATakenNameIsNumbered) {
  // With neither workflowId nor executionId given, the copy goes to ad-hoc-workflow and
  // manual-run, and the spaces around the file name are trimmed before it is used.
  auto first = call_ok(kTool, {{"content", "abc"}, {"fileName", " note.txt "}, {"sourceStep", "draft"}});
  const auto dir = artifacts("ad-hoc-workflow", "manual-run");
  EXPECT_EQ(first, (json{{"artifactRef", "workflows/ad-hoc-workflow/runs/manual-run/artifacts/note.txt"},
                         {"bytes", 3},
                         {"fileName", "note.txt"},
                         {"path", (dir / "note.txt").string()},
                         {"sha256", kAbcDigest},
                         {"sourceStep", "draft"}}));
  // A sourceStep that is not a string is answered as null instead of failing the call. The number
  // goes in front of the extension, so note.txt becomes note-1.txt.
  auto second = call_ok(kTool, {{"content", "abc"}, {"fileName", "note.txt"}, {"sourceStep", 7}});
  EXPECT_EQ(second["fileName"], "note-1.txt");
  EXPECT_EQ(second["bytes"], 3);
  EXPECT_EQ(second["sha256"], kAbcDigest);
  EXPECT_EQ(second["sourceStep"], nullptr);
  EXPECT_EQ(read(dir / "note.txt"), "abc");

  // Just the last extension is split off: archive.tar.gz gives archive.tar-1.gz. The leading dot
  // of .env starts the name and not an extension, so the number is appended at the end.
  write(dir / "archive.tar.gz", "old");
  EXPECT_EQ(call_ok(kTool, {{"content", "new"}, {"fileName", "archive.tar.gz"}})["fileName"], "archive.tar-1.gz");
  write(dir / ".env", "old");
  EXPECT_EQ(call_ok(kTool, {{"content", "x"}, {"fileName", ".env"}})["fileName"], ".env-1");
  EXPECT_EQ(read(dir / "archive.tar.gz"), "old") << "a taken name is never replaced";

  // Empty content still counts as a source and makes an artifact; the digest below is that of zero
  // bytes. A name that is blank after trimming falls back to artifact.txt.
  auto empty = call_ok(kTool, {{"content", ""}, {"fileName", "  "}});
  EXPECT_EQ(empty["fileName"], "artifact.txt");
  EXPECT_EQ(empty["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ArtifactCopyTest, IdsAreSanitisedAndNamesWithPathsRefused) {
  // Ids are trimmed, then each refused character becomes one underscore: the space in "Q3 report"
  // gives one and "/../" gives four, hence Q3_report____x. Dots are replaced too, so run.7 becomes
  // run_7 and no id can climb out of its folder.
  auto copied = call_ok(kTool, {{"workflowId", "Q3 report/../x"}, {"executionId", " run.7 "}, {"content", "a"}});
  EXPECT_EQ(copied["artifactRef"], "workflows/Q3_report____x/runs/run_7/artifacts/artifact.txt");
  EXPECT_TRUE(fs::exists(artifacts("Q3_report____x", "run_7") / "artifact.txt"));
  // An id that is given but blank is an error; the defaults apply where the key is absent.
  EXPECT_EQ(call_error(kTool, {{"workflowId", "   "}, {"content", "a"}}), "非法输入: workflowId 不能为空");
  EXPECT_EQ(call_error(kTool, {{"executionId", ""}, {"content", "a"}}), "非法输入: executionId 不能为空");
  // File names are refused where ids are rewritten. A separator is reported as a sandbox
  // violation, while ".." has no separator and fails as an invalid name.
  EXPECT_EQ(call_error(kTool, {{"content", "a"}, {"fileName", "a/b.txt"}}), "安全沙箱违规: 产物文件名不能包含路径");
  EXPECT_EQ(call_error(kTool, {{"content", "a"}, {"fileName", ".."}}), "非法输入: 产物文件名不合法");
  // A sourcePath of the wrong type counts as not given, so the error lists all three possible
  // sources.
  EXPECT_EQ(call_error(kTool, {{"sourcePath", 5}}), "非法输入: 缺少 sourcePath、content 或 json");
}

TEST_F(ArtifactCopyTest, SourcesAreAProjectFileATextOrPrettyJson) {
  write(project / "report.docx", "docx bytes");
  // With two sources given, sourcePath wins over content and also supplies the file name. The last
  // check shows a copy and not a move.
  auto copied = call_ok(kTool, {{"sourcePath", (project / "report.docx").string()}, {"content", "ignored"}});
  EXPECT_EQ(copied["fileName"], "report.docx");
  EXPECT_EQ(read(copied["path"].get<std::string>()), "docx bytes");
  EXPECT_EQ(read(project / "report.docx"), "docx bytes");

  // The file really exists, so the refusal comes from the project gate and not from a failed read.
  // The folder and the missing file below lie inside the project, pass the gate and fail as IO
  // errors.
  write(outside / "secret.txt", "s");
  EXPECT_EQ(call_error(kTool, {{"sourcePath", (outside / "secret.txt").string()}}),
            "安全沙箱违规: 路径不在已添加的本地项目内");
  fs::create_directories(project / "folder");
  EXPECT_TRUE(call_error(kTool, {{"sourcePath", (project / "folder").string()}}).starts_with("IO 错误: "));
  EXPECT_TRUE(call_error(kTool, {{"sourcePath", (project / "missing.txt").string()}}).starts_with("IO 错误: "));

  // The text is indented by two spaces with no newline at the end, and "a" comes before "b"
  // because nlohmann objects keep their keys sorted. A bare number is a valid source as well.
  auto pretty = call_ok(kTool, {{"json", {{"b", 1}, {"a", {1}}}}});
  EXPECT_EQ(pretty["fileName"], "artifact.json");
  EXPECT_EQ(read(pretty["path"].get<std::string>()), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(read(call_ok(kTool, {{"json", 5}})["path"].get<std::string>()), "5");
}

TEST_F(ArtifactCopyTest, SimultaneousCopiesOfOneNameNeverShareAFile) {
  // All twelve calls are started before the first get(), so they can compete for same.txt; waiting
  // inside the first loop would run them one after another and prove nothing about races.
  std::vector<std::future<orvane::Result<orvane::tools::ToolResult>>> calls;
  for (int i = 0; i < 12; ++i) {
    json args = {{"content", "copy " + std::to_string(i)}, {"fileName", "same.txt"}};
    std::string call_id = "call-" + std::to_string(i);
    calls.push_back(boost::asio::co_spawn(harness.runtime().executor(), registry->execute(kTool, call_id, args),
                                          boost::asio::use_future));
  }
  // Sets drop duplicates. Twelve names mean no two calls were given the same file, and twelve
  // contents mean each file still holds its own text.
  std::set<std::string> names, contents;
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result && result->success);
    names.insert(result->output["fileName"].get<std::string>());
    contents.insert(read(result->output["path"].get<std::string>()));
  }
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(contents.size(), 12u) << "no copy replaced another";
}

TEST(ArtifactDigestTest, Sha256BytesMatchesTheStandardVectors) {
  // "abc" fits one 64-byte block. The second message has 56 bytes, which leaves too little room
  // for the padding byte and the 8-byte length, so it exercises a second block.
  EXPECT_EQ(tp::sha256_bytes("abc"), kAbcDigest);
  EXPECT_EQ(tp::sha256_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
