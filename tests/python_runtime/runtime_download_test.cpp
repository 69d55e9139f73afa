// The managed Python download against two loopback update hosts, with the
// archives built and signed (by minisign, with a fresh key named through
// ORVANE_PYTHON_SIGNING_KEY) at test time; the command through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_update_host.hpp"
#include "fakes/minisign_signer.hpp"
#include "ipc/dispatch_harness.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_runtime/download.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "runtime/async_mutex.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = orvane::python_runtime;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;
using orvane::fakes::FakeUpdateHost;
using orvane::testing::ScopedEnv;
using namespace std::chrono_literals;

// Fixture with a fresh temp folder, a signing key and two loopback hosts for each test. Member
// order matters: the hosts need the harness's executor, the key variable needs the signer, and the
// two URL variables need the hosts' addresses. Destruction runs backwards, so the environment is
// put back before the hosts go.
class PythonRuntimeDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.shell.data_dir = data;
    // Short enough that answers delayed by 2 s or 4 s count as timeouts, while the 200 ms delay in
    // the two-downloads test still gets through.
    pr::set_request_timeout_for_tests(500ms);
  }
  // The timeout is not part of the fixture, so without this reset later tests in the same process
  // would run with 500 ms.
  void TearDown() override { pr::set_request_timeout_for_tests(30s); }

  std::string runtime_archive() {
    return tb::tar_gz({tb::dir("bin/"), tb::file("bin/python3", orvane::python_runtime::testing::stand_in_script({}))});
  }
  // Describes the given bytes truthfully: real size, real hash and a signature by the trusted key.
  // A test that wants a failure changes one of these afterwards. The signature field holds the
  // base64 of the signer's whole output.
  pr::PythonRuntimePlatform entry(const std::string& archive, bool legacy = false) {
    return {"bin/python3", primary.base() + "/python.tar.gz", orvane::util::sha256_hex(archive),
            orvane::util::base64_encode(signer.sign(archive, legacy)), archive.size()};
  }
  // By default the minimum is the running version itself, so the version check passes on equality.
  json manifest(const pr::PythonRuntimePlatform& e, const std::string& version = "3.12.7",
                std::string min = std::string(orvane::app::version())) {
    json platform = {{"executable", e.executable}, {"url", e.url}, {"sha256", e.sha256},
                     {"signature", e.signature ? json(*e.signature) : json(nullptr)}, {"size", e.size}};
    return {{"version", version}, {"min_app_version", min}, {"platforms", {{"linux-x86_64", platform}}}};
  }
  // Serves only from the primary. The mirror has neither path and answers 404, so a download that
  // succeeds has moved on from the mirror to the primary.
  void publish(const std::string& archive, const json& m) {
    primary.serve("/python.tar.gz", archive);
    primary.serve("/runtimes/python/latest.json", m.dump());
  }
  // Installs straight from memory, with no host involved. Success comes back as "(installed)", so
  // one string comparison covers both outcomes and a wrong success shows up in the failure text.
  std::string install_error(const pr::PythonRuntimePlatform& e, const std::string& archive,
                            const std::string& version = "3.12.7") {
    auto installed = pr::install_python_archive(data, version, "linux-x86_64", e, archive);
    return installed ? std::string("(installed)") : installed.error().detail();
  }
  std::optional<orvane::ipc::Answer> download() { return harness.call("python_runtime_download"); }
  fs::path installations() const { return pr::python_installations_dir(data); }

  orvane::storage::testing::TempDir dir;
  // Only a path at this point: the fixture does not create the folder, which lets a test prove
  // that a refused archive wrote nothing.
  fs::path data = dir.path() / "data";
  orvane::testing::DispatchHarness harness;
  orvane::testing::MinisignSigner signer{dir.path() / "keys"};
  FakeUpdateHost mirror{harness.runtime().executor()};
  FakeUpdateHost primary{harness.runtime().executor()};
  ScopedEnv key{"ORVANE_PYTHON_SIGNING_KEY", signer.public_key_base64()};
  ScopedEnv primary_url{"ORVANE_UPDATE_PRIMARY_URL", primary.base()};
  ScopedEnv mirror_url{"ORVANE_UPDATE_MIRROR_URL", mirror.base()};
  // Cleared so that a value set on the developer's machine cannot steer the test away from the two
  // loopback hosts.
  ScopedEnv manifest_url{"ORVANE_PYTHON_RUNTIME_MANIFEST", std::nullopt};
  // A proxy from the environment could otherwise stand between the client and the loopback hosts.
  ScopedEnv no_proxy{"http_proxy", std::nullopt};
};

TEST_F(PythonRuntimeDownloadTest, InstallsSwitchesAndAnswersTheFreshManagedStatus) {
  const auto archive = runtime_archive();
  publish(archive, manifest(entry(archive)));
  auto answer = download();
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
  EXPECT_EQ(answer->value["status"], "managed_ready");
  EXPECT_EQ(answer->value["source"], "managed");
  EXPECT_EQ(answer->value["version"], "3.12.7");
  EXPECT_TRUE(answer->value["python_path"].is_null());
  EXPECT_TRUE(answer->value["detail"].is_null());

  const fs::path root = pr::python_runtime_dir(data);
  // Compares the pointer file byte for byte: two-space indent, this key order and no newline at
  // the end.
  EXPECT_EQ(tb::read_text(root / "current.json"),
            "{\n  \"dir_name\": \"python-3.12.7-linux-x86_64\",\n  \"executable\": \"bin/python3\"\n}");
  // ordered_json keeps the keys as they stand in the file; plain json would sort them and hide a
  // change of order.
  const auto record = nlohmann::ordered_json::parse(
      tb::read_text(installations() / "python-3.12.7-linux-x86_64" / "runtime.json"));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "target", "executable", "sha256"}));
  EXPECT_EQ(record["target"], "linux-x86_64");
  EXPECT_EQ(record["sha256"], orvane::util::sha256_hex(archive));
  struct stat st{};
  ASSERT_EQ(::stat((installations() / "python-3.12.7-linux-x86_64" / "bin" / "python3").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(root / "pending.json"));
  EXPECT_FALSE(fs::exists(root / "current.json.replace-backup"));
  // The name follows from replacing the path's extension: the last dot in
  // python-3.12.7-linux-x86_64 begins ".7-linux-x86_64", and ".staging" takes its place.
  EXPECT_FALSE(fs::exists(installations() / "python-3.12.staging"));
  EXPECT_EQ(mirror.count("/runtimes/python/latest.json"), 1u);  // the mirror is asked first
}

TEST_F(PythonRuntimeDownloadTest, TwoDownloadsStartedTogetherRunOneAfterTheOther) {
  const auto archive = runtime_archive();
  // The delay keeps the first download busy with the lock held, yet stays under the 500 ms request
  // timeout.
  primary.serve_late("/python.tar.gz", archive, 200ms);
  primary.serve("/runtimes/python/latest.json", manifest(entry(archive)).dump());
  // Runs on a thread of its own because block_on holds up its caller until the download ends.
  auto first = std::async(std::launch::async, [&] {
    return orvane::fakes::block_on(harness.runtime(), pr::download_managed_python(harness.shell, harness.runtime()));
  });
  while (pr::managed_python_prepare_lock().is_free()) std::this_thread::yield();
  // The loop above ends once the prepare lock is taken, so this call finds it held and has to
  // queue.
  auto second =
      orvane::fakes::block_on(harness.runtime(), pr::download_managed_python(harness.shell, harness.runtime()));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The second started only after the first had switched its installation in.
  ASSERT_TRUE(first.get().has_value());
  // The second download fetches the archive again even though the first has just installed the
  // same version.
  EXPECT_EQ(primary.count("/python.tar.gz"), 2u);
  EXPECT_EQ(pr::as_str(second->status), "managed_ready");
}

TEST_F(PythonRuntimeDownloadTest, ManifestFailuresBecomeTheirFaults) {
  const std::string path = "/runtimes/python/latest.json";
  struct Case {
    std::function<void()> serve;
    std::string code;
  };
  // A delay of 2 s exceeds the 500 ms timeout, so "late" means timed out. When both hosts time out
  // the code is the network one; when the mirror gives a 404 or a malformed manifest, that fault
  // decides the code and the primary's timeout does not.
  const std::vector<Case> cases = {
      {[&] { mirror.status(path, 404); primary.serve_late(path, "{}", 2s); }, "OVX-RUNTIME-3002"},
      {[&] { mirror.serve_late(path, "{}", 2s); primary.serve_late(path, "{}", 2s); }, "OVX-NET-2002"},
      {[&] { mirror.serve(path, "{\"version\": 1}"); primary.serve_late(path, "{}", 2s); }, "OVX-RUNTIME-3003"},
  };
  for (const auto& c : cases) {
    // The cases share the same two hosts, so each one sets the answers of both.
    c.serve();
    auto answer = download();
    ASSERT_TRUE(answer && !answer->ok);
    EXPECT_EQ(answer->value["code"], c.code);
  }
}

TEST_F(PythonRuntimeDownloadTest, TheApplicationVersionAndThePlatformAreCheckedBeforeTheArchive) {
  const auto archive = runtime_archive();
  // Relies on the application's own version being below 0.5.1; raising it to 0.5.1 or more makes
  // this manifest acceptable and the test fail.
  publish(archive, manifest(entry(archive), "3.12.7", "0.5.1"));
  auto result = orvane::fakes::block_on(harness.runtime(), pr::download_managed_python_in_dir(harness.runtime(), data));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), "Python 运行时需要 Orvane 0.5.1 或更新版本");
  // The refusal comes from the manifest alone, before the archive is requested.
  EXPECT_EQ(primary.count("/python.tar.gz"), 0u);

  // Listed here with windows first, while the message names macos first: the published platforms
  // appear in sorted order.
  pr::PythonRuntimeManifest m{"3.12.7", "0.5.0", {{"windows-x86_64", {}}, {"macos-aarch64", {}}}};
  EXPECT_EQ(pr::select_manifest_platform(m, "linux-x86_64").error().detail(),
            "Python 运行时线上 manifest 缺少当前平台 linux-x86_64，已发布平台: macos-aarch64, windows-x86_64。"
            "请先发布该平台的 Orvane 专用 Python Runtime 后重试。");
  m.platforms.clear();
  EXPECT_TRUE(pr::select_manifest_platform(m, "linux-x86_64").error().detail().find("已发布平台: 无。") !=
              std::string::npos);
}

TEST_F(PythonRuntimeDownloadTest, TheArchiveIsVerifiedBeforeAnythingIsWritten) {
  const auto archive = runtime_archive();
  const auto good = entry(archive);
  // Changes a copy, so no case inherits the damage done by another.
  auto with = [&](auto change) {
    auto e = good;
    change(e);
    return e;
  };
  // One extra byte spoils the hash as well as the size; the message shows that size is checked
  // first.
  EXPECT_EQ(install_error(good, archive + "x"), "Python 运行时大小校验失败");
  // The hash is not trimmed: a single trailing space is a mismatch.
  EXPECT_EQ(install_error(with([](auto& e) { e.sha256 += " "; }), archive), "Python 运行时 SHA256 校验失败");
  EXPECT_EQ(install_error(with([](auto& e) { e.signature.reset(); }), archive), "Python 运行时缺少签名");
  EXPECT_EQ(install_error(with([](auto& e) { e.signature = "  "; }), archive), "Python 运行时缺少签名");
  // A blank signature counts as missing, but whitespace around a real one is not stripped and
  // makes the base64 invalid.
  EXPECT_TRUE(install_error(with([](auto& e) { *e.signature += "\n"; }), archive)
                  .starts_with("Python 运行时签名 base64 无效: "));
  // Signs the right bytes in the right format with a key that is not the trusted one, so only the
  // verification itself can fail.
  orvane::testing::MinisignSigner other{dir.path() / "other"};
  EXPECT_TRUE(install_error(with([&](auto& e) { e.signature = orvane::util::base64_encode(other.sign(archive)); }),
                            archive)
                  .starts_with("Python 运行时签名校验失败: "));
  // The version becomes part of the folder name, so a version with ".." in it is refused even
  // though the archive is good.
  EXPECT_EQ(install_error(good, archive, "1/../../x"), "Python 运行时指针路径不安全");
  // Holds for all the refusals above together; the first accepted install below creates the
  // folder.
  EXPECT_FALSE(fs::exists(data));

  // Hex digits compare without regard to case. The cast to unsigned char is needed because toupper
  // is undefined for negative values.
  auto upper = good;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install_error(upper, archive), "(installed)");
  EXPECT_EQ(install_error(entry(archive, true), archive), "(installed)");  // the legacy form
}

TEST_F(PythonRuntimeDownloadTest, UnsafeEntriesAreRefusedAndLeaveNoStagingFolder) {
  const std::string script = orvane::python_runtime::testing::stand_in_script({});
  struct Case {
    std::vector<tb::TarEntry> entries;
    std::string message;
  };
  // The link lib/x to "../y" would land on y, still inside the installation, and is refused all
  // the same. Types '1' (hard link) and '6' (FIFO) are refused as such. The last archive has only
  // acceptable entries but lacks the executable its manifest entry names.
  const std::vector<Case> cases = {
      {{tb::file("./bin/python3", script)}, "Python 运行时包包含不安全路径"},
      {{tb::file("bin/python3", script), tb::entry("lib/x", '2', 0777, "../y")}, "Python 运行时包包含不安全软链接"},
      {{tb::file("bin/python3", script), tb::entry("bin/p", '1', 0755, "bin/python3")},
       "Python 运行时包包含不安全文件类型"},
      {{tb::entry("bin/fifo", '6', 0644)}, "Python 运行时包包含不安全文件类型"},
      {{tb::file("bin/other", script)}, "Python 运行时包缺少可执行文件: bin/python3"},
  };
  for (const auto& c : cases) {
    const auto archive = tb::tar_gz(c.entries);
    // Each archive is signed and hashed correctly, so verification passes and the refusal comes
    // from the unpacking.
    EXPECT_EQ(install_error(entry(archive), archive), c.message);
    EXPECT_FALSE(fs::exists(installations() / "python-3.12.staging")) << c.message;
    EXPECT_FALSE(fs::exists(pr::python_runtime_dir(data) / "current.json"));
  }
}

TEST_F(PythonRuntimeDownloadTest, AnInterpreterLinkInItsFolderPassesAndItsTargetBecomesExecutable) {
  const auto archive = tb::tar_gz({tb::dir("bin/"),
                                   tb::file("bin/python3.12", orvane::python_runtime::testing::stand_in_script({})),
                                   tb::entry("bin/python3", '2', 0777, "python3.12")});
  ASSERT_EQ(install_error(entry(archive), archive), "(installed)");
  const fs::path target = installations() / "python-3.12.7-linux-x86_64" / "bin" / "python3.12";
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is checked on the file behind the link, since that is what has to be executable.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // is_symlink does not follow the link, so this shows it was kept as a link and not replaced by a
  // copy.
  EXPECT_TRUE(fs::is_symlink(target.parent_path() / "python3"));
}

}  // namespace

namespace {

TEST_F(PythonRuntimeDownloadTest, AnArchiveThatSendsNothingFailsAtTheStallLimit) {
  const auto archive = runtime_archive();
  primary.serve("/runtimes/python/latest.json", manifest(entry(archive)).dump());
  // The manifest arrives at once and only the archive stalls, for 4 s against the 500 ms limit, so
  // the failure belongs to the archive step.
  primary.serve_late("/python.tar.gz", archive, 4s);
  auto result = orvane::fakes::block_on(harness.runtime(), pr::download_managed_python_in_dir(harness.runtime(), data));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), orvane::OrvaneError::Kind::RuntimeDownload);
  // The mirror, asked first, has no copy; the primary's copy stalls.
  const std::string detail = result.error().detail();
  // The detail joins one failure per host with "; " in the order they were asked. The entry's url
  // names only the primary, yet the mirror is tried under the same path.
  EXPECT_TRUE(detail.starts_with("Python 运行时下载失败: " + mirror.base() + "/python.tar.gz: status failed: HTTP status 404; "))
      << detail;
  EXPECT_NE(detail.find(primary.base() + "/python.tar.gz: request failed: "), std::string::npos) << detail;
  EXPECT_FALSE(fs::exists(pr::python_runtime_dir(data) / "current.json"));
}

}  // namespace
