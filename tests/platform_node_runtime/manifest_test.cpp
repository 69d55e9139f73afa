// The manifest's rules in their order, the bundle's size and digest checks,
// the resource root's two places, and the version and path helpers.
#include <gtest/gtest.h>

#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/tar_builder.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fake_manifest_json;
using testing::write_fake_resource;
using testing::write_text;

// One row of the rule table. Override values are raw JSON text, so a string carries its own
// quotes: "7" puts in a number, while "\"hi\"" puts in a string.
struct ManifestCase {
  std::string label;
  std::map<std::string, std::string> overrides;  // "" drops the member
  std::string code;                              // empty: valid
  std::string message = {};                      // checked when given
};

TEST(PlatformNodeRuntimeManifestTest, RulesApplyInOrder) {
  // Some rows break two rules at once to pin down the order. Schema 2 with a wrong target reports
  // the schema; an unsafe npmCliPath and readyMarker report npmCliPath; with react-dom absent and
  // sharp blank, react-dom is named. Reordering the checks in load_manifest changes these results.
  const std::vector<ManifestCase> cases = {
      {"valid", {}, ""},
      {"upper-case digest", {{"archiveSha256", "\"" + std::string(64, 'A') + "\""}}, ""},
      {"extra key ignored", {{"comment", "\"hi\""}}, ""},
      {"number version", {{"runtimeVersion", "7"}}, ""},
      {"inner dot and double slash", {{"archive", "\"dist//./node.tar.gz\""}}, ""},
      {"schema 2 before wrong target",
       {{"schemaVersion", "2"}, {"target", "\"darwin-arm64\""}},
       "manifest_schema_unsupported",
       "Platform Node manifest schemaVersion 不受支持"},
      {"wrong target", {{"target", "\"darwin-arm64\""}}, "manifest_target_mismatch"},
      {"blank runtime version", {{"runtimeVersion", "\"   \""}}, "manifest_version_missing"},
      {"blank node version", {{"nodeVersion", "\" \\t\""}}, "manifest_version_missing"},
      {"negative runtime version", {{"runtimeVersion", "-1"}}, "manifest_invalid"},
      {"fractional runtime version",
       {{"runtimeVersion", "1.5"}},
       "manifest_invalid",
       "Platform Node manifest 无效: data did not match any variant of untagged enum RuntimeVersion"},
      {"missing readyMarker",
       {{"readyMarker", ""}},
       "manifest_invalid",
       "Platform Node manifest 无效: missing field `readyMarker`"},
      {"size of wrong type", {{"archiveSize", "\"12\""}}, "manifest_invalid"},
      {"size zero", {{"archiveSize", "0"}}, "manifest_archive_metadata_invalid"},
      {"63 digits", {{"archiveSha256", "\"" + std::string(63, 'a') + "\""}}, "manifest_archive_metadata_invalid"},
      {"letter g", {{"archiveSha256", "\"" + std::string(63, 'a') + "g\""}}, "manifest_archive_metadata_invalid"},
      {"leading dot",
       {{"archive", "\"./node.tar.gz\""}},
       "manifest_path_unsafe",
       "Platform Node manifest archive 路径不安全"},
      {"parent", {{"archive", "\"../node.tar.gz\""}}, "manifest_path_unsafe"},
      {"absolute", {{"archive", "\"/tmp/node.tar.gz\""}}, "manifest_path_unsafe"},
      {"empty", {{"archive", "\"\""}}, "manifest_path_unsafe"},
      {"first unsafe path named",
       {{"npmCliPath", "\"lib/../npm\""}, {"readyMarker", "\"/ready\""}},
       "manifest_path_unsafe",
       "Platform Node manifest npmCliPath 路径不安全"},
      {"first missing dependency named",
       {{"dependencies", R"({"pptxgenjs":"1","react":"1","react-icons":"1","sharp":" "})"}},
       "manifest_dependency_missing",
       "Platform Node manifest 缺少依赖 react-dom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The manifest is looked up in a folder named after the target, below the resource root.
    write_text(dir.path() / "linux-x64" / "platform-node-runtime.json", fake_manifest_json(c.overrides));
    auto manifest = load_manifest(dir.path(), "linux-x64");
    if (c.code.empty()) {
      ASSERT_TRUE(manifest) << manifest.error().message;
      // A valid row ends here, since a successful result has no error to compare.
      continue;
    }
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().code, c.code);
    // Each refusal in the table carries the same check id, whichever rule was broken; only the
    // code tells them apart.
    EXPECT_EQ(manifest.error().check, "resource_manifest");
    if (!c.message.empty()) {
      EXPECT_EQ(manifest.error().display(), c.message);
    }
  }
}

TEST(PlatformNodeRuntimeManifestTest, DuplicateKeyAndTrailingTextAreInvalid) {
  TempDir dir;
  std::string valid = fake_manifest_json();
  // The first text puts a second target member in front, with the same value as the real one, so
  // repetition alone is refused even without a conflict; substr(1) drops the original opening
  // brace. The second is a complete object followed by extra characters.
  for (std::string text : {"{\"target\":\"linux-x64\"," + valid.substr(1), valid + " x"}) {
    write_text(dir.path() / "linux-x64" / "platform-node-runtime.json", text);
    auto manifest = load_manifest(dir.path(), "linux-x64");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().code, "manifest_invalid");
  }
}

TEST(PlatformNodeRuntimeManifestTest, MissingManifestNamesTheSystemError) {
  TempDir dir;
  auto manifest = load_manifest(dir.path(), "linux-x64");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().code, "manifest_missing");
  // The message ends in the system's own text for a file that does not exist, so the cause is
  // visible without a separate field.
  EXPECT_EQ(manifest.error().message, "读取 Platform Node manifest 失败: No such file or directory");
}

TEST(PlatformNodeRuntimeManifestTest, RuntimeVersionNormalizes) {
  EXPECT_EQ((RuntimeVersion{std::uint64_t{7}}.normalized()), "7");
  // U+3000 is the ideographic space, which lies outside ASCII. Trimming therefore has to know
  // Unicode white space; an ASCII-only trim would leave it at the end.
  EXPECT_EQ((RuntimeVersion{std::string(" 1.2.3\u3000")}.normalized()), "1.2.3");
}

TEST(PlatformNodeRuntimeManifestTest, BundleChecksSizeBeforeDigest) {
  const std::string archive = "archive bytes";
  struct Case {
    std::string label;
    std::string on_disk;
    std::string code;
  };
  // The longer archive has both a wrong size and a wrong digest, and the size is what gets
  // reported. "Archive bytes" keeps the 13 bytes of the original and changes one letter, so only
  // the digest can catch it.
  const std::vector<Case> cases = {
      {"exact", archive, ""},
      {"one byte longer", archive + "!", "archive_size_mismatch"},
      {"one byte changed", "Archive bytes", "archive_sha256_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_fake_resource(dir.path(), archive);
    // Overwrites just the archive. The manifest written one line earlier still describes the
    // original bytes, which creates the mismatch.
    write_text(dir.path() / "linux-x64" / "node.tar.gz", c.on_disk);
    auto bundle = load_bundle(dir.path(), "linux-x64");
    if (c.code.empty()) {
      ASSERT_TRUE(bundle) << bundle.error().message;
      EXPECT_EQ(bundle->archive, archive);
      EXPECT_EQ(bundle->runtime_version, "1.4.2");
      continue;
    }
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().code, c.code);
    EXPECT_EQ(bundle.error().check, "archive_integrity");
  }
}

TEST(PlatformNodeRuntimeManifestTest, UpperCaseDigestMatchesTheArchive) {
  TempDir dir;
  const std::string archive = "archive bytes";
  std::string upper = util::sha256_hex(archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The computed digest is lower case, so loading succeeds only if the comparison ignores the case
  // of the manifest's hex digits.
  write_fake_resource(dir.path(), archive, {{"archiveSha256", "\"" + upper + "\""}});
  EXPECT_TRUE(load_bundle(dir.path(), "linux-x64"));
}

TEST(PlatformNodeRuntimeManifestTest, MissingArchive) {
  TempDir dir;
  // The manifest is valid and only the archive is absent, so the failure comes from the step after
  // the manifest rules.
  write_text(dir.path() / "linux-x64" / "platform-node-runtime.json", fake_manifest_json());
  auto bundle = load_bundle(dir.path(), "linux-x64");
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().code, "archive_missing");
}

TEST(PlatformNodeRuntimeManifestTest, ResourceRootIsFoundInEitherPlace) {
  TempDir dir;
  fs::path direct = dir.path() / "platform-node-runtime";
  fs::path nested = dir.path() / "resources" / "platform-node-runtime";
  // With neither place filled, the direct path is returned as the default, so a later load error
  // names that location.
  EXPECT_EQ(resolve_runtime_resource_root(dir.path(), "linux-x64"), direct);
  // "{}" is not a valid manifest, yet it is enough here: the search goes by the file's presence
  // and leaves its contents to load_manifest.
  write_text(nested / "linux-x64" / "platform-node-runtime.json", "{}");
  EXPECT_EQ(resolve_runtime_resource_root(dir.path(), "linux-x64"), nested);
  write_text(direct / "linux-x64" / "platform-node-runtime.json", "{}");
  // With both places filled, the direct one wins over the one under resources.
  EXPECT_EQ(resolve_runtime_resource_root(dir.path(), "linux-x64"), direct);
}

TEST(PlatformNodeRuntimeManifestTest, NodeVersionNormalization) {
  struct Case {
    std::string_view in, out;
  };
  // White space is trimmed first, then at most one lower-case v is dropped. So " v1 " gives "1",
  // "vv1" keeps its second v, and an upper-case V stays.
  for (auto [in, out] : {Case{"v20.11.1", "20.11.1"}, Case{"  20.11.1 \n", "20.11.1"}, Case{"V20.11.1", "V20.11.1"},
                         Case{"vv1", "v1"}, Case{" v1 ", "1"}}) {
    EXPECT_EQ(normalize_node_version(in), out) << in;
  }
}

TEST(PlatformNodeRuntimeManifestTest, SafeRelativePaths) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // A dot segment is accepted inside a path but not at its start, so "lib/./node" passes where
  // "./node" and "." do not. A parent segment is refused anywhere, as are an empty path and an
  // absolute one.
  for (auto [path, safe] : {Case{"node", true}, Case{"lib//node", true}, Case{"lib/./node", true},
                            Case{"lib/node/", true}, Case{"./node", false}, Case{"lib/../node", false},
                            Case{"..", false}, Case{"/node", false}, Case{"", false}, Case{".", false},
                            Case{std::string_view("a\0b", 3), false}}) {
    EXPECT_EQ(is_safe_relative_path(path), safe) << path;
  }
}

}  // namespace
}  // namespace orvane::platform_node_runtime
