// The managed browser's download, installation and verification against a
// zip made at test time and served by the loopback download store.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/block_on.hpp"
#include "fakes/fake_download_store.hpp"
#include "office_browser_runtime/browser_archive.hpp"
#include "office_browser_runtime/download.hpp"
#include "office_browser_runtime/install.hpp"
#include "office_runtime/office_test_files.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace orvane::office_browser_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeDownloadStore;
using office_runtime::testing::read;
using office_runtime::testing::write;
using orvane::testing::ScopedEnv;
using Store = FakeDownloadStore::Answer;

// Drives the download and install coroutines to their end on a small runtime, then checks the
// files, requests and log lines they leave. The path helpers spell out the layout on disk: bytes
// gather in linux-x64.zip.part, a finished archive is linux-x64.zip, and installation turns it
// into the linux-x64 folder. The fake store answers from a script and records the Range header of
// each request, so its list shows how many requests came and where each one resumed. The artifact
// is made from the same zip the store serves, so an unscripted download matches its pinned size
// and hash.
class ManagedBrowserTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "data"; }
  fs::path version_folder() const { return data() / "runtimes" / "office-browser" / "151.0.7922.47"; }
  fs::path partial() const { return version_folder() / "linux-x64.zip.part"; }
  fs::path complete() const { return version_folder() / "linux-x64.zip"; }
  fs::path root() const { return version_folder() / "linux-x64"; }

  Result<fs::path> download(std::vector<std::string> urls, DownloadLimits limits = fast_limits()) {
    fs::path folder = data();
    BrowserArtifact pinned = artifact_;
    return fakes::block_on(rt_, download_archive_with_limits(std::move(urls), folder, pinned, limits));
  }
  // Folds success into a plain word, so a test that expects an error code shows a readable
  // difference instead of reading the error of a good result.
  std::string download_error(std::vector<std::string> urls, DownloadLimits limits = fast_limits()) {
    auto result = download(std::move(urls), limits);
    return result ? "success" : result.error().display();
  }
  Result<fs::path> install(const fs::path& archive, const BrowserArtifact& artifact) {
    fs::path folder = data();
    fs::path from = archive;
    BrowserArtifact pinned = artifact;
    return fakes::block_on(rt_, install_archive(rt_, from, folder, pinned));
  }
  // Shortens two waits so that a silent server costs a test about half a second per attempt; the
  // other limits, the total budget among them, keep their defaults.
  static DownloadLimits fast_limits() {
    DownloadLimits limits;
    limits.head = 500ms;
    limits.piece = 500ms;
    return limits;
  }

  fs::path dir_ = orvane::testing::unique_temp_dir("office-browser");
  // Cleared for the life of the fixture, so a proxy configured on the machine cannot come between
  // the client and the loopback store.
  ScopedEnv no_proxy_{"http_proxy", std::nullopt};
  runtime::Runtime rt_{2, 1};
  std::string zip_ = testing::zip_bytes(testing::browser_entries());
  BrowserArtifact artifact_ = testing::artifact_for(zip_);
  // Needs the runtime and the zip, so it must stay declared after both; it is then also destroyed
  // before them.
  FakeDownloadStore store_{rt_.executor(), zip_};
};

TEST_F(ManagedBrowserTest, FinishedArchiveIsReusedWithoutARequest) {
  write(complete(), zip_);
  auto archive = download({store_.url()});
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(*archive, complete());
  // A request without a Range header would be recorded as an empty optional, so an empty list
  // means that no request was made.
  EXPECT_TRUE(store_.ranges().empty());
}

TEST_F(ManagedBrowserTest, PartialFilesResumeOrRestart) {
  // The first two cases need a zip of more than 1000 bytes. Offsets count from zero, so a partial
  // file holding bytes 0 to 999 asks for "bytes=1000-". A partial file longer than the pinned size
  // cannot be a prefix of the archive and is dropped, which is why that request carries no range.
  struct Case {
    std::string name;
    std::string partial;
    Store answer;
    std::optional<std::string> range;
  } cases[] = {
      {"206 appends", zip_.substr(0, 1000), Store::Serve, "bytes=1000-"},
      {"200 restarts", zip_.substr(0, 1000), Store::IgnoreRange, "bytes=1000-"},
      {"a longer file goes first", zip_ + "extra", Store::Serve, std::nullopt},
      {"no partial file", "", Store::Serve, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished archive from the previous case would be reused without a request, and the range
    // check below would then fail.
    fs::remove_all(data());
    if (!c.partial.empty()) write(partial(), c.partial);
    FakeDownloadStore store(rt_.executor(), zip_);
    store.script({c.answer});
    auto archive = download({store.url()});
    ASSERT_TRUE(archive) << archive.error().display();
    // Catches a full 200 body appended to the old bytes: that file would be 1000 bytes too long.
    EXPECT_EQ(read(*archive), zip_);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(store.ranges(), (std::vector<std::optional<std::string>>{c.range}));
  }
}

TEST_F(ManagedBrowserTest, FailingStatusUsesEveryAttemptBeforeTheNextUrl) {
  auto logs = orvane::testing::capture_logs();
  FakeDownloadStore missing(rt_.executor(), zip_);
  missing.script({Store::NotFound});
  EXPECT_EQ(download_error({missing.url()}), "office_browser_download_failed");
  auto warnings = logs->with_message("Office 浏览器下载返回失败状态，保留分片后重试");
  // The single scripted answer serves all the requests. Attempts are numbered from 1, so the
  // twentieth warning carries attempt 20.
  ASSERT_EQ(warnings.size(), 20u);
  EXPECT_EQ(warnings[19].text("attempt"), "20");
  EXPECT_EQ(warnings[0].text("http_status"), "404");
  EXPECT_EQ(warnings[0].text("event"), "office_browser.download_retry");

  auto archive = download({missing.url(), store_.url()});
  ASSERT_TRUE(archive) << archive.error().display();
  // The second call spends a fresh 20 attempts on the first URL, giving 20 + 20 = 40, before one
  // request to the next URL succeeds.
  EXPECT_EQ(missing.ranges().size(), 40u);
  EXPECT_EQ(store_.ranges().size(), 1u);
}

// The store sends half of the body and then goes silent. The piece limit ends that attempt, and
// the second one asks only for the rest.
TEST_F(ManagedBrowserTest, StalledBodyKeepsItsBytesAndTheNextAttemptResumes) {
  auto logs = orvane::testing::capture_logs();
  store_.script({Store::StallBody, Store::Serve});
  auto archive = download({store_.url()});
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(read(*archive), zip_);
  EXPECT_EQ(logs->with_message("Office 浏览器下载连续无数据，保留分片后重试").size(), 1u);
  auto progress = logs->with_message("Office 浏览器下载分片已持久化");
  ASSERT_EQ(progress.size(), 2u);
  // Integer division, so a zip of 2001 bytes would stall after 1000 and resume with "bytes=1000-".
  const std::string half = std::to_string(zip_.size() / 2);
  EXPECT_EQ(progress[0].text("downloaded"), half);
  EXPECT_EQ(progress[0].text("total"), std::to_string(zip_.size()));
  EXPECT_EQ(store_.ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + half + "-"}));
}

TEST_F(ManagedBrowserTest, LateHeadIsRetried) {
  auto logs = orvane::testing::capture_logs();
  // The first answer's head comes later than the 500 ms head limit, so that attempt is given up
  // and the second is served normally.
  store_.script({Store::SlowHead, Store::Serve});
  auto archive = download({store_.url()});
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(logs->with_message("Office 浏览器下载连接超时，保留分片后重试").size(), 1u);
}

TEST_F(ManagedBrowserTest, WrongBodiesEndTheDownload) {
  store_.script({Store::OverLong});
  EXPECT_EQ(download_error({store_.url()}), "office_browser_archive_size_mismatch");
  // file_size throws when the file is absent, so this line also needs the partial file to survive
  // a size mismatch.
  EXPECT_LE(fs::file_size(partial()), zip_.size()) << "the piece that would pass the length is not written";
  EXPECT_EQ(store_.ranges().size(), 1u);

  // Leftover bytes would turn the next download into a resumed one; without them the wrong digest
  // is met on a fresh request.
  fs::remove(partial());
  FakeDownloadStore wrong(rt_.executor(), zip_);
  wrong.script({Store::WrongDigest});
  EXPECT_EQ(download_error({wrong.url()}), "office_browser_archive_hash_mismatch");
  EXPECT_EQ(wrong.ranges().size(), 1u);
  // Unlike the size mismatch above, a hash mismatch removes the partial file, so a later call does
  // not resume from bad bytes.
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ManagedBrowserTest, BudgetSpentStopsBeforeTheFirstRequest) {
  DownloadLimits spent = fast_limits();
  // A budget of zero is used up at once, so the time-out must be reported before the store sees
  // anything.
  spent.total = 0ms;
  auto result = download({store_.url()}, spent);
  ASSERT_FALSE(result);
  EXPECT_EQ(stable_error_code(result.error()), "office_browser_download_timeout");
  EXPECT_TRUE(store_.ranges().empty());
}

TEST_F(ManagedBrowserTest, InstallationUnpacksLinksTheAliasAndVerifies) {
  write(complete(), zip_);
  auto bin = install(complete(), artifact_);
  ASSERT_TRUE(bin) << bin.error().display();
  EXPECT_EQ(*bin, root() / "chrome-headless-shell-linux64");
  // The link target is relative, so the alias stays valid wherever its folder is moved.
  EXPECT_EQ(fs::read_symlink(*bin / "chromium"), "chrome-headless-shell");
  EXPECT_NE(fs::status(*bin / "chrome-headless-shell").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Installation consumes the archive and clears its staging folder; only the unpacked tree
  // remains.
  EXPECT_FALSE(fs::exists(complete()));
  EXPECT_FALSE(fs::exists(version_folder() / "linux-x64.staging"));
  auto verified = verify_installed(root(), artifact_);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(*verified, *bin);

  fs::remove(*bin / "chromium");
  EXPECT_EQ(verify_installed(root(), artifact_).error().display(), "office_browser_alias_missing");
  // Puts the alias back so that the two failures below can come only from the executable.
  ASSERT_TRUE(create_alias(root(), artifact_));
  fs::resize_file(*bin / "chrome-headless-shell", 10);
  EXPECT_EQ(verify_installed(root(), artifact_).error().display(), "office_browser_binary_size_mismatch");
  fs::remove(*bin / "chrome-headless-shell");
  EXPECT_EQ(verify_installed(root(), artifact_).error().display(), "office_browser_binary_missing");
}

TEST_F(ManagedBrowserTest, BadArchivesAreRefusedWithoutAStagingFolder) {
  using testing::ZipEntry;
  // Entries give a path, the content, the mode and whether it is a link, whose content is then the
  // target. For "../../outside" the first ".." reaches the unpack folder and the second leaves it.
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string expected;
  } cases[] = {
      {"no executable", {{"chrome-headless-shell-linux64/other", "x", 0755}}, "office_browser_archive_layout_invalid"},
      {"entry leaving the folder", {{"../escape", "x", 0644}}, "office_browser_extract_failed"},
      {"link leaving the folder",
       {{"chrome-headless-shell-linux64/out", "../../outside", 0777, true}},
       "office_browser_extract_failed"},
      {"absolute link", {{"chrome-headless-shell-linux64/out", "/etc/passwd", 0777, true}}, "office_browser_extract_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = testing::zip_bytes(c.entries);
    write(complete(), zip);
    // The artifact is made from the bad zip itself, so size and hash match and the refusal must
    // come from the contents.
    auto result = install(complete(), testing::artifact_for(zip));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.expected);
    EXPECT_FALSE(fs::exists(version_folder() / "linux-x64.staging"));
    // "../escape" taken from the staging folder would land here, next to it.
    EXPECT_FALSE(fs::exists(version_folder() / "escape"));
    EXPECT_FALSE(fs::exists(root()));
  }
  write(complete(), zip_ + "x");
  EXPECT_EQ(install(complete(), artifact_).error().display(), "office_browser_archive_size_mismatch");
}

TEST(OfficeBrowserCodesTest, StableCodesAndUrls) {
  // Local installation errors, I/O errors included, share one public code, while the download
  // time-out and the missing alias keep their own.
  struct Case {
    OrvaneError error;
    std::string_view code;
  } cases[] = {
      {OrvaneError::other("office_browser_binary_missing"), "office_browser_install_failed"},
      {OrvaneError::io(std::make_error_code(std::errc::no_space_on_device), "x"), "office_browser_install_failed"},
      {OrvaneError::other("office_browser_download_timeout"), "office_browser_download_timeout"},
      {OrvaneError::other("office_browser_layout_invalid"), "office_browser_install_failed"},
      {OrvaneError::other("office_browser_alias_missing"), "office_browser_alias_missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_error_code(c.error), c.code) << c.error.display();

  EXPECT_FALSE(current_artifact()) << "the build settings are empty by default";
  auto artifact = testing::artifact_for("zip");
  {
    ScopedEnv unset{"ORVANE_OFFICE_BROWSER_URL", std::nullopt};
    EXPECT_EQ(artifact_urls(artifact),
              (std::vector<std::string>{"https://storage.googleapis.com/chrome-for-testing-public/151.0.7922.47/linux64/"
                                        "chrome-headless-shell-linux64.zip"}));
  }
  ScopedEnv empty{"ORVANE_OFFICE_BROWSER_URL", ""};
  // A variable that is set but empty still replaces the public address, leaving one URL that
  // cannot be fetched.
  EXPECT_EQ(artifact_urls(artifact), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace orvane::office_browser_runtime
