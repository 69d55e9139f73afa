/*
 * Decides whether an installed runtime can be used and makes a prepared one current. Two JSON
 * records carry the state: a ready marker inside each finished installation and a pointer in the
 * runtime root that names the one in use; both must agree with the manifest. finalize_candidate
 * writes the marker before it switches the pointer, so a new installation is complete before it is
 * named. A stamp of the node executable spares later checks a full hash. Most unusable records
 * simply mean "not ready", which leads the caller to install again.
 */
#include "platform_node_runtime/installation.hpp"

#include <nlohmann/json.hpp>


#include <cerrno>
#include <cstdio>

#include "platform_node_runtime/file_io.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"
#include "util/system_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/ascii.hpp"
#include "util/file_stamp.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

enum class Kind { File, Directory };

struct LayoutRow {
  std::string_view check;
  std::string_view code;
  std::string_view label;
  Kind kind;
};

PlatformNodeRuntimeError pointer_error(std::string_view code, std::string_view context, std::error_code ec) {
  return PlatformNodeRuntimeError::io(code, check::kReadyMarker, context, ec);
}

bool is_kind(const fs::path& path, Kind kind) {
  std::error_code ec;
  // Links are not followed, so a link to a file or folder does not count as one. A missing path or
  // any other error is a plain no.
  auto status = fs::symlink_status(path, ec);
  if (ec) return false;
  return kind == Kind::File ? status.type() == fs::file_type::regular : status.type() == fs::file_type::directory;
}

// Checks only that the fields are there and have the right type; the first one that fails ends the
// parse. Whether the values fit the manifest is decided in runtime_dir_is_ready.
Result<ReadyMarker> parse_marker(std::string_view bytes) {
  auto value = util::parse_strict(bytes);
  if (!value) return fail(value.error());
  auto fields = util::FieldReader::of(*value, "struct ReadyMarker");
  if (!fields) return fail(fields.error());
  ReadyMarker marker;
  auto schema = fields->required<std::uint32_t>("schemaVersion");
  if (!schema) return fail(schema.error());
  marker.schema_version = *schema;
  struct TextField {
    std::string_view key;
    std::string* out;
  };
  // Each row pairs a JSON key with the member it fills, so a new text field needs one row here and
  // its counterpart in write_ready_marker.
  for (auto [key, out] : {TextField{"runtimeVersion", &marker.runtime_version}, TextField{"target", &marker.target},
                          TextField{"archiveSha256", &marker.archive_sha256},
                          TextField{"nodeVersion", &marker.node_version},
                          TextField{"nodeExecutableSha256", &marker.node_executable_sha256},
                          TextField{"checkedAt", &marker.checked_at}}) {
    auto text = fields->required<std::string>(key);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  return marker;
}

// The folder name comes back as it stands in the file. It must pass is_safe_relative_path before
// it is used to open anything.
Result<CurrentRuntimePointer> parse_pointer(std::string_view bytes) {
  auto value = util::parse_strict(bytes);
  if (!value) return fail(value.error());
  auto fields = util::FieldReader::of(*value, "struct CurrentRuntimePointer");
  if (!fields) return fail(fields.error());
  CurrentRuntimePointer pointer;
  struct TextField {
    std::string_view key;
    std::string* out;
  };
  for (auto [key, out] : {TextField{"dirName", &pointer.dir_name}, TextField{"runtimeVersion", &pointer.runtime_version},
                          TextField{"target", &pointer.target}, TextField{"archiveSha256", &pointer.archive_sha256}}) {
    auto text = fields->required<std::string>(key);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  return pointer;
}

RuntimeResult<void> write_ready_marker(const RuntimeCandidate& candidate) {
  fs::path marker_path = candidate.runtime_dir / candidate.manifest.ready_marker;
  // The digest is taken from the unpacked file and becomes the reference for every later readiness
  // check of this installation.
  auto node_sha = util::sha256_file_hex(candidate.runtime_dir / candidate.manifest.node_executable);
  if (!node_sha)
    return failure(PlatformNodeRuntimeError::make("ready_marker_write_failed", check::kReadyMarker,
                                                  "读取 Node executable 失败: " + node_sha.error().display()));
  // The keys and schema number 1 must match what parse_marker and runtime_dir_is_ready expect, or
  // a fresh installation would never count as ready. The candidate's version must already be in
  // normalised form, because it is compared with the manifest's normalised version.
  nlohmann::ordered_json marker = {
      {"schemaVersion", 1},
      {"runtimeVersion", candidate.runtime_version},
      {"target", candidate.manifest.target},
      {"archiveSha256", util::ascii_lower(candidate.manifest.archive_sha256)},
      {"nodeVersion", candidate.manifest.node_version},
      {"nodeExecutableSha256", *node_sha},
      {"checkedAt", checked_at_now()},
  };
  return write_json_file(marker_path, marker, "ready_marker_write_failed", check::kReadyMarker);
}

// Writes the new pointer in full under a temporary name and then renames it into place, so a
// reader never sees half a record. An existing pointer is first moved to a backup, which is
// deleted once the switch has worked.
RuntimeResult<void> switch_pointer(const fs::path& runtime_root, const RuntimeCandidate& candidate) {
  // Only the last path component is stored, so the candidate must lie directly in the
  // installations folder, where the reader looks for it.
  std::string dir_name = candidate.runtime_dir.filename().string();
  // A path that ends in a slash has an empty last component, "." and ".." would name another
  // folder, and invalid UTF-8 could not be written as JSON.
  if (dir_name.empty() || dir_name == "." || dir_name == ".." || !util::is_valid_utf8(dir_name))
    return failure(PlatformNodeRuntimeError::make("runtime_dir_name_invalid", check::kReadyMarker,
                                                  "Platform Node runtime 安装目录名无效"));
  nlohmann::ordered_json pointer = {
      {"dirName", dir_name},
      {"runtimeVersion", candidate.runtime_version},
      {"target", candidate.manifest.target},
      {"archiveSha256", util::ascii_lower(candidate.manifest.archive_sha256)},
  };
  fs::path current = runtime_root / kCurrentPointerFileName;
  // The temporary file is in the same folder as the pointer, so the rename stays within one file
  // system. The UUID keeps parallel runs from sharing a name.
  fs::path temp = runtime_root / (".current-" + util::new_uuid_v4() + ".json");
  if (auto written = write_json_file(temp, pointer, "current_pointer_write_failed", check::kReadyMarker); !written)
    return written;

  auto rename_error = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (std::rename(from.c_str(), to.c_str()) != 0) return util::last_system_error();
    return {};
  };
  std::error_code ec;
  // On the first activation there is no old pointer to back up, and one rename is enough.
  if (!fs::exists(fs::status(current, ec))) {
    if (auto err = rename_error(temp, current)) {
      fs::remove(temp, ec);
      return failure(pointer_error("current_pointer_switch_failed", "启用 Platform Node current pointer 失败", err));
    }
    return {};
  }
  fs::path backup = runtime_root / (".current-" + util::new_uuid_v4() + ".backup");
  if (auto err = rename_error(current, backup)) {
    fs::remove(temp, ec);
    return failure(pointer_error("current_pointer_backup_failed", "备份 Platform Node current pointer 失败", err));
  }
  if (auto err = rename_error(temp, current)) {
    // Tries to put the old pointer back, so that the previous runtime stays current. The error
    // reported is that of the failed switch, whatever happens here.
    rename_error(backup, current);
    fs::remove(temp, ec);
    return failure(pointer_error("current_pointer_switch_failed", "切换 Platform Node current pointer 失败", err));
  }
  // The new pointer is already in place, so a backup that cannot be removed does not turn the
  // result into a failure.
  fs::remove(backup, ec);
  return {};
}

}  // namespace

std::string checked_at_now() {
  std::string text = util::now_rfc3339();
  // A time ending in "12:30:00Z" becomes "12:30:00+00:00", the same instant. Text with another
  // ending is left alone.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string_view candidate_state_name(RuntimeCandidateState state) {
  switch (state) {
    case RuntimeCandidateState::ExistingCurrent:
      return "existing_current";
    case RuntimeCandidateState::Installing:
      return "installing";
    case RuntimeCandidateState::ReadyNeedsActivation:
      return "ready_needs_activation";
  }
  return "installing";
}

// Walks a table of required entries and reports the first that is missing or of the wrong kind,
// with that row's own code and check. It looks at presence and kind only, not at content.
RuntimeResult<void> verify_runtime_layout(const fs::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest) {
  fs::path node = runtime_dir / manifest.node_executable;
  fs::path npm_cli = runtime_dir / manifest.npm_cli_path;
  fs::path node_dir = node.has_parent_path() ? node.parent_path() : runtime_dir;
  // The manifest's target decides, not the system this runs on. With "bin/node" the launcher is
  // "bin/npm"; a target that starts with "win32-" needs "npm.cmd" beside the executable.
  bool windows = manifest.target.starts_with("win32-");
  struct Row {
    fs::path path;
    LayoutRow what;
  };
  // The npx script has no manifest field of its own: "lib/npm/bin/npm-cli.js" leads to
  // "lib/npm/bin/npx-cli.js".
  const Row rows[] = {
      {node, {check::kNodeExecutable, "node_executable_missing", "Node executable", Kind::File}},
      {npm_cli, {check::kNpmCli, "npm_cli_missing", "npm CLI", Kind::File}},
      {npm_cli.parent_path() / "npx-cli.js", {check::kNpxCli, "npx_cli_missing", "npx CLI", Kind::File}},
      {node_dir / (windows ? "npm.cmd" : "npm"),
       {check::kNpmLauncher, "npm_launcher_missing", "managed npm launcher", Kind::File}},
      {runtime_dir / manifest.node_modules_path,
       {check::kNodeModules, "node_modules_missing", "node_modules", Kind::Directory}},
      {runtime_dir / "package.json", {check::kRuntimeLayout, "package_json_missing", "package.json", Kind::File}},
      {runtime_dir / "package-lock.json",
       {check::kRuntimeLayout, "package_lock_missing", "package-lock.json", Kind::File}},
      {runtime_dir / "LICENSE", {check::kRuntimeLayout, "node_license_missing", "Node LICENSE", Kind::File}},
  };
  for (const auto& row : rows) {
    if (!is_kind(row.path, row.what.kind))
      return failure(PlatformNodeRuntimeError::make(row.what.code, row.what.check,
                                                    "Platform Node runtime 缺少 " + std::string(row.what.label)));
  }
  // All dependencies share one code and check, so only the message tells which folder is missing.
  for (auto name : kExpectedDependencies) {
    if (!is_kind(runtime_dir / manifest.node_modules_path / name, Kind::Directory))
      return failure(PlatformNodeRuntimeError::make("dependency_missing", check::kDependencies,
                                                    "Platform Node runtime 缺少依赖 " + std::string(name)));
  }
  return {};
}

namespace {

using util::FileStamp;
using util::stamp_of;

// Beside the ready marker: the stamp of the node executable when it last
// hashed to `sha256`.
fs::path stamp_path(const fs::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest) {
  // The stamp goes into the marker's own folder, so it disappears together with the installation.
  return (runtime_dir / manifest.ready_marker).parent_path() / "node-executable.stamp.json";
}

// Any doubt, such as an unreadable file or a missing field, is a no, which costs one full hash and
// nothing more.
bool stamp_vouches(const fs::path& path, const FileStamp& now, std::string_view sha256) {
  auto bytes = read_file(path);
  if (!bytes) return false;
  auto value = util::parse_strict(*bytes);
  if (!value) return false;
  auto fields = util::FieldReader::of(*value, "struct NodeExecutableStamp");
  if (!fields) return false;
  auto sha = fields->required<std::string>("sha256");
  auto device = fields->required<std::uint64_t>("device");
  auto inode = fields->required<std::uint64_t>("inode");
  auto size = fields->required<std::uint64_t>("size");
  auto mtime = fields->required<std::int64_t>("mtimeNs");
  auto ctime = fields->required<std::int64_t>("ctimeNs");
  if (!sha || !device || !inode || !size || !mtime || !ctime) return false;
  // The digest must match as well as the file data, so a stamp made for another marker digest does
  // not count. The change time also moves when someone sets the modification time back.
  return *sha == sha256 && FileStamp{*device, *inode, *size, *mtime, *ctime} == now;
}

void record_stamp(const fs::path& path, const FileStamp& stamp, std::string_view sha256) {
  nlohmann::ordered_json record = {{"sha256", sha256},          {"device", stamp.device},
                                   {"inode", stamp.inode},      {"size", stamp.size},
                                   {"mtimeNs", stamp.mtime_ns}, {"ctimeNs", stamp.ctime_ns}};
  // Without a stamp the next check hashes again; nothing else depends on it.
  (void)write_json_file(path, record, "node_stamp_write_failed", check::kReadyMarker);
}

// The executable hashes to the marker's digest: trusted from the stamp when
// the file is unchanged since it last did, otherwise hashed in full, and the
// stamp recorded when the file stayed the same while it was read.
bool node_executable_matches(const fs::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest,
                             std::string_view sha256) {
  const fs::path node = runtime_dir / manifest.node_executable;
  const fs::path stamp_file = stamp_path(runtime_dir, manifest);
  // The stamp is taken before hashing, so that it can be compared with one taken afterwards.
  // Without a stamp, for example when the file is missing, the answer is no.
  auto before = stamp_of(node);
  if (!before) return false;
  if (stamp_vouches(stamp_file, *before, sha256)) return true;
  auto node_sha = util::sha256_file_hex(node);
  if (!node_sha || *node_sha != sha256) return false;
  // If the file changed during the read, or can no longer be examined, the two values differ and
  // nothing is recorded; the next check then hashes again.
  if (stamp_of(node) == before) record_stamp(stamp_file, *before, sha256);
  return true;
}

}  // namespace

// Goes from cheap to costly: marker, comparison with the manifest, layout, and last the
// executable's digest. The reason for a no is dropped, because callers only choose between using
// the folder and looking further.
bool runtime_dir_is_ready(const fs::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest) {
  auto bytes = read_file(runtime_dir / manifest.ready_marker);
  if (!bytes) return false;
  auto marker = parse_marker(*bytes);
  if (!marker) return false;
  // The marker holds the archive hash in lower case, so the manifest's is lowered before the
  // comparison. Node versions are normalised on both sides.
  bool matches = marker->schema_version == 1 && marker->runtime_version == manifest.runtime_version.normalized() &&
                 marker->target == manifest.target &&
                 marker->archive_sha256 == util::ascii_lower(manifest.archive_sha256) &&
                 normalize_node_version(marker->node_version) == normalize_node_version(manifest.node_version);
  if (!matches || !verify_runtime_layout(runtime_dir, manifest)) return false;
  return node_executable_matches(runtime_dir, manifest, marker->node_executable_sha256);
}

// The result has two levels: an error means the pointer file could not be read, while an empty
// value means there is no usable current runtime and the caller should go on.
RuntimeResult<std::optional<fs::path>> current_runtime_if_ready(const fs::path& runtime_root,
                                                                 const PlatformNodeRuntimeManifest& manifest) {
  auto bytes = read_file(runtime_root / kCurrentPointerFileName);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<fs::path>{};
    return failure(pointer_error("current_pointer_unreadable", "读取 Platform Node current pointer 失败", bytes.error()));
  }
  auto pointer = parse_pointer(*bytes);
  // A malformed pointer counts as none; the next successful switch replaces it.
  if (!pointer) return std::optional<fs::path>{};
  // The name is tested before it is joined to the root, because an absolute path on the right of
  // "/" would replace the root altogether. The other fields rule out an outdated pointer before
  // its folder is opened.
  if (!is_safe_relative_path(pointer->dir_name) || pointer->runtime_version != manifest.runtime_version.normalized() ||
      pointer->target != manifest.target || pointer->archive_sha256 != util::ascii_lower(manifest.archive_sha256))
    return std::optional<fs::path>{};
  fs::path dir = runtime_root / kInstallationsFolderName / pointer->dir_name;
  if (!runtime_dir_is_ready(dir, manifest)) return std::optional<fs::path>{};
  return std::optional<fs::path>(std::move(dir));
}

// Unlike current_runtime_if_ready, this compares nothing with the manifest. The clean-up of repair
// folders uses it and must keep the named folder even when it belongs to another version.
std::optional<std::string> current_pointer_dir_name(const fs::path& runtime_root) {
  auto bytes = read_file(runtime_root / kCurrentPointerFileName);
  if (!bytes) return std::nullopt;
  auto pointer = parse_pointer(*bytes);
  if (!pointer) return std::nullopt;
  return std::move(pointer->dir_name);
}

RuntimeResult<RuntimeCandidate> finalize_candidate(const fs::path& runtime_root, RuntimeCandidate candidate) {
  // The pointer already names this runtime, so nothing is written.
  if (candidate.state == RuntimeCandidateState::ExistingCurrent) return candidate;
  // A candidate in the state ReadyNeedsActivation skips this block, because its marker has already
  // been read and accepted.
  if (candidate.state == RuntimeCandidateState::Installing) {
    if (auto marked = write_ready_marker(candidate); !marked) {
      std::error_code ec;
      // The folder was unpacked for this candidate and cannot count as ready without its marker,
      // so it is removed. The marker error is what the caller sees.
      fs::remove_all(candidate.runtime_dir, ec);
      return failure(std::move(marked.error()));
    }
  }
  // A failed switch leaves the finished folder in place. Under its regular name a later run finds
  // it ready and only has to switch the pointer.
  if (auto switched = switch_pointer(runtime_root, candidate); !switched) return failure(std::move(switched.error()));
  candidate.state = RuntimeCandidateState::ExistingCurrent;
  return candidate;
}

}  // namespace orvane::platform_node_runtime
