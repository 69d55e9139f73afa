// Attachment preflight through the dispatcher against real files in a
// scratch folder: one result per path, in order, with the first refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/chat_attachments.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::ipc::Json;

// Creates files of chosen names, sizes and kinds, sends their paths through the preflight command
// and checks the outcome for each. The first test mixes accepted and refused files and goes past
// the limit on the number of paths. The second covers short, repeated and empty lists. Results are
// matched to paths by index, so the order of the table rows matters to the checks that follow.
class ChatAttachmentsTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::uintmax_t size = 3) {
    auto path = dir.path() / name;
    // The temporary stream is closed at the end of this statement, so the file exists and is empty
    // when it is resized. Resizing sets even a size just over the limit without writing that much
    // data.
    std::ofstream(path) << "";
    fs::resize_file(path, size);
    return path.string();
  }
  Json preflight(const std::vector<std::string>& paths) {
    auto answer = harness.call("chat_preflight_attachments", {{"paths", paths}});
    EXPECT_TRUE(answer && answer->ok);
    return answer ? Json::parse(answer->value.dump()) : Json();
  }
  // An accepted result has no `errorCode`, so a missing key is turned into a word the table can
  // compare.
  static std::string code(const Json& r) { return r.value("errorCode", std::string("accepted")); }

  orvane::testing::DispatchHarness harness;
  orvane::storage::testing::TempDir dir;
};

TEST_F(ChatAttachmentsTest, EachPathGetsItsOwnOutcome) {
  fs::create_directory(dir.path() / "notes.md");
  fs::create_symlink(file("target.md"), dir.path() / "a.md");
  auto locked = file("locked.txt");
  ::chmod(locked.c_str(), 0);
  struct Case {
    std::string path;
    std::string code;
  };
  std::vector<Case> cases = {
      {file("REPORT.PDF"), "accepted"},
      {file("photo.JPG"), "image_unsupported"},
      {file("README"), "unsupported_type"},
      {file("archive.zip"), "unsupported_type"},
      {(dir.path() / "notes.md").string(), "not_regular_file"},
      {(dir.path() / "missing.md").string(), "not_found"},
      {file("exact.csv", orvane::commands::chat_attachments::kMaxFileBytes), "accepted"},
      {file("big.csv", orvane::commands::chat_attachments::kMaxFileBytes + 1), "file_too_large"},
      {(dir.path() / "a.md").string(), "accepted"},
  };
  if (::geteuid() != 0) cases.push_back({locked, "unreadable"});
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  // Past the ninth entry nothing is looked at.
  paths.resize(12, file("main.py"));
  auto results = preflight(paths);
  ASSERT_EQ(results.size(), 12u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(results[i]["inputPath"], paths[i]);
    EXPECT_EQ(code(results[i]), cases[i].code) << paths[i];
  }
  // Entries 9 to 11 still get a result each, which keeps the count at 12 and lets a caller pair
  // results with its paths.
  for (std::size_t i = 9; i < 12; ++i) EXPECT_EQ(code(results[i]), "too_many_files");

  // The name is `REPORT.PDF`, so the extension is matched without regard to case; the size is the
  // 3 bytes that `file` gives by default.
  EXPECT_EQ(results[0]["mimeType"], "application/pdf");
  EXPECT_EQ(results[0]["sizeBytes"], 3);
  // Row 7 is one byte over the limit, and its refusal carries no size.
  EXPECT_FALSE(results[7].contains("sizeBytes"));
  // Row 8 was sent as the link `a.md`. The result names the file behind it, while `inputPath`
  // keeps the path as sent. The expected path is made canonical because the scratch folder may
  // itself be reached through a link.
  EXPECT_EQ(results[8]["path"], fs::canonical(dir.path() / "target.md").string());
  EXPECT_EQ(results[8]["filename"], "target.md");
  EXPECT_EQ(results[8]["mimeType"], "text/markdown");
}

TEST_F(ChatAttachmentsTest, ShortListsAreExaminedWhole) {
  auto py = file("main.py");
  auto results = preflight({py, py, file("data.json")});
  ASSERT_EQ(results.size(), 3u);
  // The same path given twice is examined as two entries with equal results; repeats are not
  // merged.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0]["mimeType"], "text/plain");
  EXPECT_EQ(results[2]["mimeType"], "application/json");
  EXPECT_EQ(preflight({}), Json::array());
  // A `paths` value that is not a list refuses the whole call instead of giving a result with an
  // error code.
  EXPECT_FALSE(harness.call("chat_preflight_attachments", {{"paths", "x"}})->ok);
}

}  // namespace
