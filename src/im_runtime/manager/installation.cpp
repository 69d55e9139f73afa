/*
 * Checks the bundled connector runtime against its manifests and hashes, tells whether the
 * installed folder matches it, and replaces that folder. Installing verifies the resource folder
 * and then the official binary before it touches the runtime folder; the files are then copied
 * into a staging folder that takes over by rename. The callers share a FileDigests, which
 * remembers hashes so that unchanged files are not read again. Failed checks carry stable code
 * strings, while file errors carry the file name or the step.
 */
#include "im_runtime/manager/installation.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "logging/logger.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::manager {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "orvane::im_runtime::manager";

// One row of the copy plan: the name in the flat runtime folder, the name at the source, and which
// source folder holds it.
struct InstalledFile {
  std::string_view installed;
  std::string_view source;
  bool from_target;  // from "bin/<target>", else from the resource folder
};

// The resource folder and the target folder both hold a runtime-manifest.json and a
// runtime-sbom.cdx.json. In the flat runtime folder they would collide, so the target's copies get
// the prefix "upstream-".
constexpr std::array<InstalledFile, 8> kInstalledFiles{{
    {"cc-connect", "cc-connect", true},
    {"orvane-acp-bridge.mjs", "orvane-acp-bridge.mjs", false},
    {"cc-connect-upstream.json", "cc-connect-upstream.json", false},
    {"runtime-manifest.json", "runtime-manifest.json", false},
    {"runtime-sbom.cdx.json", "runtime-sbom.cdx.json", false},
    {"provenance.json", "provenance.json", true},
    {"upstream-runtime-manifest.json", "runtime-manifest.json", true},
    {"upstream-runtime-sbom.cdx.json", "runtime-sbom.cdx.json", true},
}};

// Compared byte for byte with their sources, in this order.
constexpr std::array<std::string_view, 5> kIdenticalFiles{
    "runtime-manifest.json", "runtime-sbom.cdx.json", "provenance.json", "upstream-runtime-manifest.json",
    "upstream-runtime-sbom.cdx.json"};

OrvaneError integrity(std::string_view code) { return OrvaneError::runtime_integrity(std::string(code)); }

// Keeps just the file name as context, not the full path. errno is read at the call unless a code
// is passed.
OrvaneError file_io_error(const fs::path& path, int err = errno) {
  return OrvaneError::io(std::error_code(err, std::system_category()), path.filename().string());
}

fs::path target_dir(const fs::path& resource_dir) { return resource_dir / "bin" / std::string(kTargetName); }

fs::path source_of(const fs::path& resource_dir, const InstalledFile& file) {
  return (file.from_target ? target_dir(resource_dir) : resource_dir) / std::string(file.source);
}

Result<std::string> read_file(const fs::path& path) {
  auto text = util::read_whole_file(path);
  // Falls back to EIO because an error code of 0 would mean success.
  if (!text) return fail(file_io_error(path, errno ? errno : EIO));
  return std::move(*text);
}

Result<json> read_json(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error());
  // Parsing without exceptions: bad input yields a discarded value, which the next line turns into
  // an error.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return fail(OrvaneError::serialization(path.filename().string() + " is not JSON"));
  return value;
}

// A member of an object, or null when absent (or the value is no object).
json member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// The type test comes first because get_ref throws on a value that is not a string; a missing
// member, being null, simply compares false.
bool equals_text(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// Returns the remembered digest while the file's size, modification time and inode stay the same,
// and otherwise hashes it again. There is one entry per path, so a changed file replaces its old
// entry.
Result<std::string> FileDigests::sha256_hex(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(file_io_error(path));
  // Taken before the hashing. If the file is modified meanwhile, the digest is stored under the
  // older stamp, and a later call sees a different stamp and hashes anew.
  Key key{path.string(), st.st_size, static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), st.st_ino};
  {
    std::lock_guard lock(mutex_);
    auto it = known_.find(path.string());
    if (it != known_.end() && it->second.first == key) return it->second.second;
  }
  // Runs without the lock, so a long read does not hold up other lookups. Two threads may hash the
  // same file at once; the later store wins.
  auto digest = util::sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  std::lock_guard lock(mutex_);
  known_[path.string()] = {key, *digest};
  return *digest;
}

// Accepts both layouts, the direct folder first. The upstream file serves as the marker, so a
// folder without it is passed over.
Result<fs::path> find_resource_dir(const fs::path& resources) {
  for (const fs::path& candidate : {resources / "im-runtime", resources / "resources" / "im-runtime"})
    if (util::is_regular_file(candidate / "cc-connect-upstream.json")) return candidate;
  return fail(OrvaneError::runtime_unavailable("im_runtime_resource_missing"));
}

Result<void> verify_resource_manifest(const fs::path& resource_dir, FileDigests& digests) {
  auto manifest = read_json(resource_dir / "runtime-manifest.json");
  if (!manifest) return fail(manifest.error());
  // An absent member reads as null and so fails these comparisons, the same as a wrong value;
  // "localOnly" must be the boolean true.
  if (!equals_text(member(*manifest, "upstreamCommit"), kPinnedCommit) ||
      !equals_text(member(*manifest, "runtimeVersion"), kUpstreamVersion) || member(*manifest, "localOnly") != true)
    return fail(integrity("im_runtime_manifest_identity_invalid"));
  const json files = member(*manifest, "files");
  if (!files.is_object()) return fail(integrity("im_runtime_manifest_files_missing"));
  // The names are paths relative to the resource folder. The first file that is missing or differs
  // ends the check.
  for (const auto& [name, expected] : files.items()) {
    if (!expected.is_string()) return fail(integrity("im_runtime_manifest_hash_invalid"));
    const fs::path file = resource_dir / name;
    if (!util::is_regular_file(file)) return fail(integrity("im_runtime_manifest_file_missing"));
    auto digest = digests.sha256_hex(file);
    if (!digest) return fail(digest.error());
    if (*digest != expected.get_ref<const std::string&>()) return fail(integrity("im_runtime_manifest_hash_mismatch"));
  }
  return {};
}

// Ties the executable to the pinned release through several records: the upstream file names the
// expected hash for the target, and the provenance and the target's own manifest must repeat it.
// The executable is then hashed and compared. The identity checks come first, so a wrong release
// is reported as such and not as a hash mismatch.
Result<void> verify_official_binary(const fs::path& resource_dir, const fs::path& executable,
                                    const fs::path& provenance_path, std::string_view target, FileDigests& digests) {
  if (!util::is_regular_file(executable) || !util::is_regular_file(provenance_path))
    return fail(OrvaneError::runtime_unavailable("im_runtime_official_binary_missing"));
  auto upstream = read_json(resource_dir / "cc-connect-upstream.json");
  if (!upstream) return fail(upstream.error());
  if (!equals_text(member(*upstream, "version"), kUpstreamVersion) ||
      !equals_text(member(*upstream, "commit"), kPinnedCommit))
    return fail(integrity("im_runtime_upstream_identity_invalid"));
  const json contract = member(*upstream, "buildContract");
  // Compared with booleans, so an absent flag fails in either direction, even where false is
  // expected.
  if (member(contract, "sourceRebuildAllowed") != false || member(contract, "fullAgentRegistryRequired") != true ||
      member(contract, "fullPlatformRegistryRequired") != true)
    return fail(integrity("im_runtime_upstream_full_build_required"));
  auto provenance = read_json(provenance_path);
  if (!provenance) return fail(provenance.error());
  if (!provenance_path.has_parent_path()) return fail(integrity("im_runtime_provenance_path_invalid"));
  // The target's manifest and SBOM are looked for beside the provenance file, so the caller
  // chooses all three by one path.
  const fs::path evidence_dir = provenance_path.parent_path();
  auto target_manifest = read_json(evidence_dir / "runtime-manifest.json");
  if (!target_manifest) return fail(target_manifest.error());
  const json target_entry = member(member(*upstream, "targets"), target);
  if (!util::is_regular_file(evidence_dir / "runtime-sbom.cdx.json") ||
      !equals_text(member(*target_manifest, "upstreamVersion"), kUpstreamVersion) ||
      !equals_text(member(*target_manifest, "upstreamCommit"), kPinnedCommit) ||
      !equals_text(member(*target_manifest, "target"), target) ||
      member(*target_manifest, "officialArchiveSha256") != member(target_entry, "archiveSha256"))
    return fail(integrity("im_runtime_target_evidence_invalid"));
  const json expected = member(target_entry, "binarySha256");
  // Guards the get_ref further down, and keeps an absent hash from matching an equally absent one
  // in the provenance.
  if (!expected.is_string()) return fail(integrity("im_runtime_binary_hash_missing"));
  if (member(*provenance, "preSignBinarySha256") != expected) return fail(integrity("im_runtime_provenance_invalid"));
  auto actual = digests.sha256_hex(executable);
  if (!actual) return fail(actual.error());
  // May be null when the binary was not signed again; the target manifest must then lack it too,
  // and only the pre-sign hash can match.
  const json post_sign = member(*provenance, "postSignBinarySha256");
  if (member(*target_manifest, "preSignBinarySha256") != expected ||
      member(*target_manifest, "postSignBinarySha256") != post_sign)
    return fail(integrity("im_runtime_target_hash_evidence_invalid"));
  // Signing changes the bytes, so either recorded hash will do: with "aa" before and "bb" after
  // signing, a binary hashing to "aa" or "bb" passes and "cc" fails.
  if (*actual != expected.get_ref<const std::string&>() && !equals_text(post_sign, *actual))
    return fail(integrity("im_runtime_binary_hash_mismatch"));
  return {};
}

// False means the runtime folder is incomplete or differs and can be installed again. An error
// means that the resource folder failed its own check or that a file could not be read.
Result<bool> official_runtime_installed(const fs::path& resource_dir, const fs::path& runtime_dir,
                                        FileDigests& digests) {
  if (auto verified = verify_resource_manifest(resource_dir, digests); !verified) return fail(verified.error());
  for (const auto& file : kInstalledFiles)
    if (!util::is_regular_file(runtime_dir / std::string(file.installed))) return false;
  for (auto name : kIdenticalFiles) {
    // Finds the row by installed name to learn the source: "upstream-runtime-manifest.json" leads
    // to runtime-manifest.json in the target folder, not to the one in the resource folder. A name
    // without a row would fall back to the first row, so each name in kIdenticalFiles needs one in
    // kInstalledFiles.
    const auto* file = &kInstalledFiles[0];
    for (const auto& candidate : kInstalledFiles)
      if (candidate.installed == name) file = &candidate;
    const fs::path source = source_of(resource_dir, *file);
    if (!util::is_regular_file(source)) return false;
    auto installed_bytes = read_file(runtime_dir / std::string(name));
    if (!installed_bytes) return fail(installed_bytes.error());
    auto source_bytes = read_file(source);
    if (!source_bytes) return fail(source_bytes.error());
    if (*installed_bytes != *source_bytes) return false;
  }
  auto manifest = read_json(resource_dir / "runtime-manifest.json");
  if (!manifest) return fail(manifest.error());
  const json files = member(*manifest, "files");
  if (!files.is_object()) return fail(integrity("im_runtime_manifest_files_missing"));
  // These two are listed in the manifest, so their installed copies are held against its hashes
  // instead of the source bytes.
  for (std::string_view name : {std::string_view("cc-connect-upstream.json"), std::string_view("orvane-acp-bridge.mjs")}) {
    const json expected = member(files, name);
    if (!expected.is_string()) return fail(integrity("im_runtime_manifest_hash_invalid"));
    auto digest = digests.sha256_hex(runtime_dir / std::string(name));
    if (!digest) return fail(digest.error());
    if (*digest != expected.get_ref<const std::string&>()) return false;
  }
  return true;
}

namespace {

// Staging folders of earlier runs that did not finish: "runtime.staging-<hex>".
void remove_leftover_staging(const fs::path& runtime_dir) {
  // If the parent folder cannot be opened, ec is set and the loop does not run, so a first install
  // passes through.
  std::error_code ec;
  const std::string prefix = runtime_dir.filename().string() + ".staging-";
  for (fs::directory_iterator it(runtime_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // Separate from ec, so a folder that cannot be removed does not stop the scan or the install.
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

// Builds the new folder beside the current one, moves the current one to ".previous", then renames
// the new one into place. Up to that move the current runtime is untouched. Callers must have
// verified the sources, as nothing is checked here.
Result<void> swap_in(const fs::path& resource_dir, const fs::path& runtime_dir) {
  std::string digits = util::new_uuid_v4();
  // Leaves 32 hex digits of the 36-character UUID, in the name form that remove_leftover_staging
  // looks for by prefix.
  std::erase(digits, '-');
  const fs::path staging = runtime_dir.string() + ".staging-" + digits;
  const fs::path previous = runtime_dir.string() + ".previous";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(OrvaneError::io(ec, "创建 IM Runtime 暂存目录"));
  for (const auto& file : kInstalledFiles) {
    fs::copy_file(source_of(resource_dir, file), staging / std::string(file.installed),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // A second code for the cleanup, so that ec still holds the copy error for the report.
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return fail(OrvaneError::io(ec, "复制 IM Runtime 文件"));
    }
  }
  // Sets the execute bits explicitly, whatever mode the source file had. If this or a later step
  // before the swap fails, the staging folder stays until the next install clears it.
  fs::permissions(staging / "cc-connect", static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail(OrvaneError::io(ec, "设置 cc-connect 权限"));
  // A ".previous" left by an earlier run has to go first, since a directory cannot be renamed onto
  // one that is not empty.
  if (fs::exists(previous, ec)) fs::remove_all(previous, ec);
  if (ec) return fail(OrvaneError::io(ec, "移除旧 IM Runtime 目录"));
  // On a first install there is nothing to move, and no ".previous" arises.
  if (fs::exists(runtime_dir, ec)) fs::rename(runtime_dir, previous, ec);
  if (ec) return fail(OrvaneError::io(ec, "移走当前 IM Runtime 目录"));
  fs::rename(staging, runtime_dir, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the former runtime back under its name; the error returned is still that of the failed
    // rename.
    if (fs::exists(previous, ignored)) fs::rename(previous, runtime_dir, ignored);
    return fail(OrvaneError::io(ec, "启用 IM Runtime 目录"));
  }
  // The new runtime is already in place, so a failed removal is logged and the install still
  // succeeds. The next install tries the removal again.
  std::error_code removed;
  if (fs::exists(previous, removed)) fs::remove_all(previous, removed);
  if (removed)
    logging::warn(kLogTarget, "旧的 IM Runtime 目录未能移除",
                  {{"operation", "im.runtime.install"}, {"error_category", "io"}});
  return {};
}

}  // namespace

// Both checks finish before anything in or beside the runtime folder changes, so a rejected
// resource folder leaves the installed runtime as it was. The manifest check comes first because
// the binary check reads its expected hashes from the resource folder.
Result<void> install_runtime(const fs::path& resource_dir, const fs::path& runtime_dir, FileDigests& digests) {
  if (auto verified = verify_resource_manifest(resource_dir, digests); !verified) return fail(verified.error());
  const fs::path target = target_dir(resource_dir);
  if (auto verified = verify_official_binary(resource_dir, target / "cc-connect", target / "provenance.json",
                                             kTargetName, digests);
      !verified)
    return fail(verified.error());
  remove_leftover_staging(runtime_dir);
  return swap_in(resource_dir, runtime_dir);
}

}  // namespace orvane::im_runtime::manager
