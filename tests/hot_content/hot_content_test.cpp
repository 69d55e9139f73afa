// Content packages against two loopback update hosts (mirror and primary),
// signed at test time by minisign with a fresh key that the environment names
// as the update feed's; the commands through the dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/block_on.hpp"
#include "fakes/fake_update_host.hpp"
#include "fakes/minisign_signer.hpp"
#include "hot_content/hot_content.hpp"
#include "http/client.hpp"
#include "ipc/dispatch_harness.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_components/app_version.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = orvane::hot_content;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;
using orvane::fakes::FakeUpdateHost;
using orvane::testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(AppVersion, ReleasesRankAboveTheirCandidates) {
  struct Case {
    std::string minimum;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"0.5.1", false}, {"0.5.1-rc.17", true}, {"0.5.1-rc.18", true},
                                         {"0.5.0", true}, {"0.5.1-rc19", false}, {"x.5", true}})
    EXPECT_EQ(orvane::python_components::app_version_satisfies("0.5.1-rc.18", c.minimum), c.ok) << c.minimum;
}

class HotContentTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.shell.data_dir = data(); }

  fs::path data() const { return dir.path() / "data"; }

  // One package entry for `archive` served by `host` at `path`.
  json package(const std::string& version, const std::string& archive, const std::string& url, bool legacy = false) {
    return {{"kind", "skills"},
            {"version", version},
            {"url", url},
            {"sha256", orvane::util::sha256_hex(archive)},
            {"signature", orvane::util::base64_encode(signer.sign(archive, legacy))},
            {"size", archive.size()}};
  }
  void manifest(json packages, std::string channel = "stable", std::string min = "0.5.0", int schema = 1) {
    json m = {{"schema_version", schema}, {"channel", channel}, {"min_app_version", min}, {"packages", packages}};
    primary.serve("/hot-content/latest.json", m.dump());
  }
  std::string update_error() {
    auto answer = harness.call("hot_content_update");
    EXPECT_TRUE(answer && !answer->ok) << (answer ? answer->value.dump() : "");
    return answer && answer->value.is_string() ? answer->value.get<std::string>() : "";
  }
  json update_ok() {
    auto answer = harness.call("hot_content_update");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
    return answer ? json::parse(answer->value.dump()) : json();
  }
  std::string pointer() { return tb::read_text(data() / "hot-content" / "current.json"); }

  orvane::storage::testing::TempDir dir;
  orvane::testing::DispatchHarness harness;
  orvane::testing::MinisignSigner signer{dir.path() / "keys"};
  FakeUpdateHost mirror{harness.runtime().executor()};
  FakeUpdateHost primary{harness.runtime().executor()};
  ScopedEnv key{"ORVANE_UPDATER_PUBKEY", signer.public_key_base64()};
  ScopedEnv primary_url{"ORVANE_UPDATE_PRIMARY_URL", primary.base()};
  ScopedEnv mirror_url{"ORVANE_UPDATE_MIRROR_URL", mirror.base()};
  ScopedEnv manifest_url{"ORVANE_HOT_CONTENT_MANIFEST", std::nullopt};
  ScopedEnv no_proxy{"http_proxy", std::nullopt};
  const std::string archive = tb::tar_gz({tb::dir("skills/"), tb::file("skills/a.md", "A")});
};

TEST_F(HotContentTest, InstallsThroughStagingSkipsWhatIsCurrentAndReinstallsAMissingFolder) {
  mirror.status("/hot-content/latest.json", 503);
  primary.serve("/p/skills-1.2.0.tgz", archive);
  manifest({{"skills", package("1.2.0", archive, primary.base() + "/p/skills-1.2.0.tgz")}});
  auto summary = update_ok();
  EXPECT_EQ(summary["channel"], "stable");
  ASSERT_EQ(summary["installed"].size(), 1u);
  EXPECT_EQ(summary["installed"][0],
            (json{{"package", "skills"}, {"version", "1.2.0"}, {"kind", "skills"}, {"dir_name", "skills-1.2.0"}}));
  const fs::path folder = hc::hot_content_installations_dir(data()) / "skills-1.2.0";
  EXPECT_EQ(tb::read_text(folder / "skills" / "a.md"), "A");
  auto metadata = json::parse(tb::read_text(folder / "content.json"));
  EXPECT_EQ(metadata["package"], "skills");
  EXPECT_FALSE(fs::exists(hc::hot_content_installations_dir(data()) / "skills-1.2.staging"));
  EXPECT_EQ(mirror.count("/p/skills-1.2.0.tgz"), 1u);  // the mirror was asked first

  auto again = update_ok();
  EXPECT_TRUE(again["installed"].empty());
  ASSERT_EQ(again["skipped"].size(), 1u);
  EXPECT_EQ(primary.count("/p/skills-1.2.0.tgz"), 1u);

  fs::remove_all(folder);
  EXPECT_EQ(update_ok()["installed"].size(), 1u);

  auto status = harness.call("hot_content_get_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(json::parse(status->value.dump())["packages"][0]["dir_name"], "skills-1.2.0");
}

TEST_F(HotContentTest, AnswersKeepTheirMemberOrder) {
  primary.serve("/p/skills-1.2.0.tgz", archive);
  manifest({{"skills", package("1.2.0", archive, primary.base() + "/p/skills-1.2.0.tgz")}});
  const std::string entry = R"({"package":"skills","version":"1.2.0","kind":"skills","dir_name":"skills-1.2.0"})";
  auto updated = harness.call("hot_content_update");
  ASSERT_TRUE(updated && updated->ok);
  EXPECT_EQ(updated->value.dump(), R"({"channel":"stable","installed":[)" + entry + R"(],"skipped":[]})");
  auto status = harness.call("hot_content_get_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->value.dump(), R"({"channel":"stable","packages":[)" + entry + "]}");
}

TEST(HotContentRecords, ManifestReadErrorsAreExact) {
  struct Case {
    std::string_view manifest;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"schema_version":1,"channel":"c","min_app_version":"0","packages":{},"x":1})", "ok"},
      {R"([1,"c","0",{"p":["skills","1","u","s","g",4]}])", "ok"},
      {R"({"schema_version":1,"channel":"c","min_app_version":"0","packages":{"p":["skills","1","u","s","g"]}})",
       "invalid length 5, expected struct HotContentPackageEntry with 6 elements"},
      {R"({"schema_version":1,"channel":"c","min_app_version":"0","packages":{"p":{"kind":"skills","version":"1",)"
       R"("url":"u","sha256":"s","signature":"g"}}})",
       "missing field `size`"},
      {R"({"schema_version":1,"channel":"c","min_app_version":"0","packages":{"p":{"kind":"skills","version":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"schema_version":1,"channel":"c","min_app_version":"0","packages":[]})",
       "invalid type: expected a map of packages"},
      {R"({"schema_version":-1,"channel":"c","min_app_version":"0","packages":{}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version":1,"channel":"c","packages":{}})", "missing field `min_app_version`"},
  };
  for (const auto& c : cases) {
    hc::HotContentManifest out;
    auto read = hc::read_json(json::parse(c.manifest), out);
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.manifest;
  }
}

TEST_F(HotContentTest, ManifestChecksComeBeforeAnyDownload) {
  struct Case {
    json manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"schema_version", 2}, {"channel", "stable"}, {"min_app_version", "0.5.0"}, {"packages", json::object()}},
       "热内容 manifest schema 版本不支持"},
      {{{"schema_version", 1}, {"channel", "stable/../x"}, {"min_app_version", "0.5.0"}, {"packages", json::object()}},
       "热内容 channel 不安全"},
      {{{"schema_version", 1}, {"channel", "stable"}, {"min_app_version", "0.5.1"}, {"packages", json::object()}},
       "热内容需要 Orvane 0.5.1 或更新版本"},
  };
  for (const auto& c : cases) {
    primary.serve("/hot-content/latest.json", c.manifest.dump());
    EXPECT_EQ(update_error(), c.error);
  }
  manifest(json::object(), "beta-1.2_x", "0.5.1-rc.17");
  EXPECT_EQ(update_ok()["channel"], "beta-1.2_x");

  // The variable alone names the manifest, even when empty.
  ScopedEnv empty{"ORVANE_HOT_CONTENT_MANIFEST", ""};
  EXPECT_TRUE(update_error().starts_with("热内容 manifest 下载失败: : request failed: ")) << update_error();
}

TEST_F(HotContentTest, BadPackagesFailWithTheirOwnMessagesAndLeaveThePointer) {
  const std::string url = primary.base() + "/p/a.tgz";
  primary.serve("/p/a.tgz", archive);
  manifest({{"skills", package("1.0.0", archive, url)}});
  update_ok();
  const std::string before = pointer();

  auto wrong_size = package("2.0.0", archive, url);
  wrong_size["size"] = archive.size() + 1;
  manifest({{"skills", wrong_size}});
  EXPECT_EQ(update_error(), "热内容包大小校验失败");

  auto upper = package("2.0.0", archive, url);
  upper["sha256"] = [&] {
    std::string s = orvane::util::sha256_hex(archive);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  manifest({{"skills", upper}});
  EXPECT_EQ(update_ok()["installed"].size(), 1u);
  const std::string after_upper = pointer();

  manifest({{"skills", package("3.0.0", archive, url, true)}});
  EXPECT_TRUE(update_error().starts_with("热内容签名校验失败: ")) << update_error();

  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tb::tar_gz({tb::file("../evil", "x")}), "热内容包包含不安全路径"},
      {tb::tar_gz({tb::file("ok.md", "x"), tb::entry("link", '2', 0777, "ok.md")}), "热内容包包含不安全文件类型"},
  };
  for (const auto& c : cases) {
    primary.serve("/p/bad.tgz", c.bytes);
    manifest({{"skills", package("4.0.0", c.bytes, primary.base() + "/p/bad.tgz")}});
    EXPECT_EQ(update_error(), c.error);
    EXPECT_FALSE(fs::exists(hc::hot_content_installations_dir(data()) / "skills-4.0.staging"));
    EXPECT_FALSE(fs::exists(hc::hot_content_installations_dir(data()) / "skills-4.0.0" / "ok.md"));
    EXPECT_EQ(pointer(), after_upper);
  }
  EXPECT_NE(before, after_upper);
}

TEST_F(HotContentTest, ASizeOffByOneIsTheSizeRefusalAndBadBytesAreNamedBesideAnUnreachableHost) {
  // Both hosts deliver the same bytes, so every candidate is refused.
  struct Case {
    std::string name;
    std::int64_t size_offset;  // size = archive length + this
    bool chunked;              // no Content-Length: the body itself runs over
  };
  const std::vector<Case> cases = {
      {"short", 1, false}, {"long", -1, false}, {"long-chunked", -1, true}};
  const fs::path installations = hc::hot_content_installations_dir(data());
  for (const auto& c : cases) {
    const std::string path = "/p/" + c.name + ".tgz";
    for (FakeUpdateHost* host : {&mirror, &primary}) {
      if (c.chunked) host->serve_chunked(path, archive);
      else host->serve(path, archive);
    }
    auto entry = package("1.0.0", archive, primary.base() + path);
    entry["size"] = static_cast<std::int64_t>(archive.size()) + c.size_offset;
    manifest({{"skills", entry}});
    EXPECT_EQ(update_error(), "热内容包大小校验失败") << c.name;
    EXPECT_EQ(mirror.count(path), 1u) << c.name;
    EXPECT_EQ(primary.count(path), 1u) << c.name;
    EXPECT_FALSE(fs::exists(installations)) << c.name;
    EXPECT_FALSE(fs::exists(data() / "hot-content" / "current.json")) << c.name;
  }

  // A mirror with wrong bytes and a primary that cannot be reached: the
  // bytes that came are what failed.
  const std::string closed = "http://127.0.0.1:1";
  ScopedEnv unreachable{"ORVANE_UPDATE_PRIMARY_URL", closed};
  mirror.serve("/p/w.tgz", std::string(archive.size(), 'z'));
  json m = {{"schema_version", 1},
            {"channel", "stable"},
            {"min_app_version", "0.5.0"},
            {"packages", {{"skills", package("1.0.0", archive, closed + "/p/w.tgz")}}}};
  mirror.serve("/hot-content/latest.json", m.dump());
  EXPECT_EQ(update_error(), "热内容包 SHA256 校验失败");
}

TEST_F(HotContentTest, AnArchiveMadeByTarOfAFolderInstallsItsTopEntryIsSkipped) {
  const fs::path source = dir.path() / "source";
  fs::create_directories(source / "skills");
  std::ofstream(source / "skills" / "a.md") << "A";
  const fs::path made = dir.path() / "x.tgz";
  const std::string command = "tar -C '" + source.string() + "' -czf '" + made.string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bytes = tb::read_text(made);
  primary.serve("/p/t.tgz", bytes);
  manifest({{"skills", package("1.0.0", bytes, primary.base() + "/p/t.tgz")}});
  EXPECT_EQ(update_ok()["installed"].size(), 1u);
  EXPECT_EQ(tb::read_text(hc::hot_content_installations_dir(data()) / "skills-1.0.0" / "skills" / "a.md"), "A");

  // "." parts are skipped, never anything else: a file named by them alone,
  // ".." or an absolute path stays unsafe.
  for (const auto& unsafe : {tb::file(".", "x"), tb::file("./../x", "x"), tb::file("/etc/x", "x")}) {
    const std::string refused = tb::tar_gz({tb::dir("./"), unsafe});
    primary.serve("/p/u.tgz", refused);
    manifest({{"skills", package("2.0.0", refused, primary.base() + "/p/u.tgz")}});
    EXPECT_EQ(update_error(), "热内容包包含不安全路径") << unsafe.name;
  }
}

TEST_F(HotContentTest, AWrongMirrorFallsThroughToTheGoodPrimary) {
  const std::string path = "/p/m.tgz";
  mirror.serve(path, std::string(archive.size(), 'z'));  // the right length, other bytes
  primary.serve(path, archive);
  manifest({{"skills", package("1.0.0", archive, primary.base() + path)}});
  // The primary base here is plain http; the mirror candidate comes from it the same way.
  auto summary = update_ok();
  EXPECT_EQ(summary["installed"].size(), 1u);
  EXPECT_EQ(mirror.count(path), 1u);
  EXPECT_EQ(primary.count(path), 1u);

  // Status lists packages in byte order of their names.
  hc::CurrentHotContent pointer{"c", {{"a", {"a-1", "1", "k"}}, {"B", {"B-1", "1", "k"}}}};
  ASSERT_TRUE(hc::write_current_hot_content(data(), pointer));
  auto status = hc::hot_content_status(harness.shell);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->packages.size(), 2u);
  EXPECT_EQ(status->packages[0].package, "B");
}

}  // namespace
