// Installing the connector through the install command: the missing IM
// folder (and the status that names it), the verified install with its files and marks, the integrity
// checks of manifests and executable, and when an installed copy counts as
// current.
#include "im_runtime/im_runtime_test_support.hpp"

#include <algorithm>
#include <sstream>

#include "fakes/block_on.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"

namespace {

using namespace orvane::im_runtime::testing;

// The base SetUp asks this virtual while it builds the resource folder, so the pack script never
// runs and the tests start with only the build's own resources linked.
class ImInstallWithoutFolder : public ImRuntimeFixture {
  bool with_connector() const override { return false; }
};

TEST_F(ImInstallWithoutFolder, AnswersRuntimeUnavailableAndRecordsTheError) {
  auto reply = call("im_runtime_install");
  EXPECT_FALSE(reply.ok);
  // The same failure has two spellings: the command's caller gets the OVX code, while the database
  // row keeps the short name checked next.
  EXPECT_EQ(reply.code(), "OVX-RUNTIME-3001");
  EXPECT_EQ(sql("SELECT install_status || '/' || last_error_code FROM im_runtime_state"), "error/runtimeUnavailable");
}

// A build without the connector: the status and the connection status say so
// (the page shows it), instead of failing; only an installation fails.
TEST_F(ImInstallWithoutFolder, StatusAndConnectionStatusNameTheMissingConnector) {
  auto status = ok("im_runtime_status");
  EXPECT_EQ(status["installStatus"], "not_installed");
  EXPECT_EQ(status["processStatus"], "stopped");
  // No install was tried in this test, so the error comes from asking for the status alone.
  EXPECT_EQ(status["lastErrorCode"], "im_runtime_resource_missing");
  EXPECT_EQ(status["activeProcesses"], json::array());
  for (const char* platform : {"wechat", "lark"}) {
    auto connection = ok("im_runtime_connection_status", {{"platform", platform}});
    EXPECT_EQ(connection["phase"], "disconnected") << platform;
    EXPECT_TRUE(connection["errorCode"].is_null()) << platform;
  }
}

// Tests here may damage the shipped folder freely: SetUp packs it anew under the test's own
// scratch folder.
class ImInstall : public ImRuntimeFixture {
 protected:
  json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
  }
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // anything reads the file.
  void write_json(const fs::path& path, const json& value) { std::ofstream(path) << value.dump(); }
  // Writes a file of the shipped folder and keeps the manifest's digest of it right.
  void replace_shipped(const std::string& relative, const std::string& bytes) {
    std::ofstream(shipped() / relative, std::ios::binary | std::ios::trunc) << bytes;
    auto manifest = read_json(shipped() / "runtime-manifest.json");
    // The key is the path relative to the shipped folder. The top-level manifest must not be
    // passed as `relative`, since entering its own digest would change its bytes again.
    manifest["files"][relative] = orvane::util::sha256_hex(bytes);
    write_json(shipped() / "runtime-manifest.json", manifest);
  }
  void edit_json(const std::string& relative, const std::function<void(json&)>& edit) {
    auto value = read_json(shipped() / relative);
    edit(value);
    std::ostringstream text;
    text << value.dump();
    replace_shipped(relative, text.str());
  }
  // Installs twice, because each way shows a different part of the failure: the manager's own
  // result carries the detail, the command carries the public code. The shipped folder must
  // therefore still be broken at the second attempt. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  void expect_integrity_failure(const std::string& detail) {
    auto direct = run(manager->install());
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().detail(), detail);
    auto reply = call("im_runtime_install");
    EXPECT_EQ(reply.code(), "OVX-RUNTIME-3003");
    EXPECT_EQ(sql("SELECT install_status || '/' || last_error_code FROM im_runtime_state"), "error/runtimeIntegrity");
  }
  template <typename T>
  T run(orvane::runtime::Task<T> task) {
    return orvane::fakes::block_on(harness.runtime(), std::move(task));
  }
};

TEST_F(ImInstall, InstallsTheVerifiedReleaseAndMarksOtherProvidersForReconnection) {
  exec("INSERT INTO im_accounts (id, platform, provider, status) VALUES ('old-lark', 'lark', 'legacy', 'connected')");
  auto status = ok("im_runtime_install");
  // Compared as parsed JSON, so key order is free but a missing or an additional key fails.
  EXPECT_EQ(status, json::parse(
            R"({"installStatus":"installed","processStatus":"stopped","localOnly":true,)"
            R"("upstreamCommit":"5d4c96dd12774574369e75b60084140101c9a59a","runtimeVersion":"v1.4.1",)"
            R"("baseUrl":null,"lastErrorCode":null,"activeProcesses":[]})"));
  // Counts the direct entries only; a subfolder would count as one.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime_dir()), fs::directory_iterator()), 8);
  struct stat st {};
  ASSERT_EQ(::stat((runtime_dir() / "cc-connect").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(sql("SELECT status || '/' || last_error_code FROM im_accounts WHERE id = 'old-lark'"),
            "needs_reconnect/im_runtime_reconnect_required");
  // A second install swaps the folder again and leaves no staging or previous folder.
  fs::create_directories(app_dir() / "im-runtime" / "runtime.staging-0123456789abcdef0123456789abcdef");
  ok("im_runtime_install");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_dir() / "im-runtime")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The full listing is compared, so the staging folder planted above must be gone too, though
  // this install did not make it.
  EXPECT_EQ(names, (std::vector<std::string>{"runtime"}));
}

TEST_F(ImInstall, RefusesResourcesThatAreNotThePinnedRelease) {
  // An upper-case digest is a different text.
  auto manifest = read_json(shipped() / "runtime-manifest.json");
  std::string digest = manifest["files"]["orvane-acp-bridge.mjs"];
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  manifest["files"]["orvane-acp-bridge.mjs"] = digest;
  write_json(shipped() / "runtime-manifest.json", manifest);
  expect_integrity_failure("im_runtime_manifest_hash_mismatch");

  // The right digest goes back first, so that localOnly is the only thing wrong in the second
  // round.
  manifest["files"]["orvane-acp-bridge.mjs"] = orvane::util::sha256_hex(*orvane::util::read_whole_file(
      shipped() / "orvane-acp-bridge.mjs"));
  manifest["localOnly"] = false;
  write_json(shipped() / "runtime-manifest.json", manifest);
  expect_integrity_failure("im_runtime_manifest_identity_invalid");
}

TEST_F(ImInstall, AcceptsTheUnsignedOrTheSignedExecutableAndNothingElse) {
  const std::string signed_bytes = "#!/bin/sh\n# signed build\n";
  // The manifest's digest follows the new bytes, so the refusal comes from the separate check of
  // the executable, not from the manifest's file list.
  replace_shipped("bin/linux-x64/cc-connect", signed_bytes);
  expect_integrity_failure("im_runtime_binary_hash_mismatch");
  // The provenance names the signed build's digest: it passes.
  const std::string signed_sha = orvane::util::sha256_hex(signed_bytes);
  // Both records get the same digest, and each edit also renews that record's own entry in the
  // top-level manifest; otherwise the changed records would themselves mismatch.
  edit_json("bin/linux-x64/provenance.json", [&](json& p) { p["postSignBinarySha256"] = signed_sha; });
  edit_json("bin/linux-x64/runtime-manifest.json", [&](json& m) { m["postSignBinarySha256"] = signed_sha; });
  auto installed = run(manager->install());
  EXPECT_TRUE(installed.has_value()) << installed.error().display();
}

TEST_F(ImInstall, AChangedInstalledRecordReinstallsAReplacedExecutableDoesNot) {
  install();
  const auto provenance = runtime_dir() / "provenance.json";
  std::string bytes = *orvane::util::read_whole_file(provenance);
  // Swaps the last byte for one that surely differs: a closing brace or newline becomes a space, a
  // space becomes a newline. The length stays the same, so only the content can give the change
  // away.
  bytes.back() = bytes.back() == ' ' ? '\n' : ' ';
  std::ofstream(provenance, std::ios::trunc) << bytes;
  EXPECT_EQ(ok("im_runtime_status")["installStatus"], "not_installed");
  seed_account("wechat", {{"allow_from", "u1"}}, {{"token", "t"}});
  ok("im_runtime_start");
  // No install command ran since the change, so it was the start that put the shipped record back.
  EXPECT_EQ(*orvane::util::read_whole_file(provenance),
            *orvane::util::read_whole_file(shipped() / "bin" / "linux-x64" / "provenance.json"));
  ok("im_runtime_stop");

  std::ofstream(runtime_dir() / "cc-connect", std::ios::trunc) << "other bytes";
  // These bytes match no recorded digest, yet the copy counts as installed: the status does not
  // judge the executable's content.
  EXPECT_EQ(ok("im_runtime_status")["installStatus"], "installed");
}

}  // namespace
