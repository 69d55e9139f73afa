/*
 * Finds a usable runtime folder or unpacks the bundle's archive into a new one. The folder named
 * by the current pointer is tried first, then the one named after version, target and hash; only
 * when neither is ready does extraction start. The returned state tells finalize_candidate what is
 * left to do: nothing, a pointer switch, or a ready marker and then the switch. A failure while
 * unpacking removes the new folder.
 */
#include "platform_node_runtime/extraction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "util/system_error.hpp"
#include "util/tar_gz_extract.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

// Stands between the installation name and a UUID. The code that makes repair folders and the code
// that recognises them share it, so they cannot drift apart.
constexpr std::string_view kRepairInfix = "-repair-";

PlatformNodeRuntimeError extraction_error(std::string_view code, std::string_view message) {
  return PlatformNodeRuntimeError::make(code, check::kSafeExtraction, message);
}

// The node runtime's message for each code of the shared extractor.
PlatformNodeRuntimeError extraction_failure(const util::ExtractFailure& f) {
  struct Row {
    std::string_view code, message;
  };
  static constexpr Row kRows[] = {
      {"archive_invalid", "Platform Node archive 无法读取"},
      {"archive_entry_invalid", "Platform Node archive entry 无效"},
      {"archive_entry_limit_exceeded", "Platform Node archive 文件数量超过安全上限"},
      {"archive_entry_type_unsafe", "Platform Node archive 包含 symlink、hardlink 或特殊文件"},
      {"archive_path_invalid", "Platform Node archive 路径无效"},
      {"archive_path_traversal", "Platform Node archive 包含绝对路径或路径穿越"},
      {"archive_duplicate_path", "Platform Node archive 包含重复路径"},
      {"archive_entry_size_invalid", "Platform Node archive 文件大小无效"},
      {"archive_size_overflow", "Platform Node archive 解压大小溢出"},
      {"archive_extracted_size_exceeded", "Platform Node archive 解压大小超过安全上限"},
      {"archive_directory_create_failed", "创建 Platform Node archive 目录失败"},
      {"archive_parent_create_failed", "创建 Platform Node archive 父目录失败"},
      {"archive_unpack_failed", "解压 Platform Node archive 文件失败"},
  };
  // Stays in use when the extractor reports a code that the table does not list.
  std::string message = "Platform Node archive 无法解压";
  for (const auto& row : kRows)
    if (row.code == f.code) message = row.message;
  if (f.io) {
    // Both folder codes are reported under one code, as before.
    return PlatformNodeRuntimeError::io("archive_directory_create_failed", check::kSafeExtraction, message, f.io);
  }
  if (!f.detail.empty()) message += ": " + f.detail;
  return extraction_error(f.code, message);
}

RuntimeResult<void> extract_archive(const std::string& bytes, const fs::path& dir) {
  auto extracted = util::extract_tar_gz(bytes, dir, {kMaxArchiveEntries, kMaxExtractedBytes});
  if (!extracted) return failure(extraction_failure(extracted.error()));
  return {};
}

// An archive may carry a ready marker of its own; only activation may write one.
RuntimeResult<void> remove_untrusted_marker(const fs::path& marker) {
  std::error_code ec;
  if (!fs::exists(fs::status(marker, ec))) return {};
  // This looks at the entry itself and does not follow links, so a link to a regular file is
  // refused by the type test.
  auto status = fs::symlink_status(marker, ec);
  if (ec)
    return failure(PlatformNodeRuntimeError::io("ready_marker_unreadable", check::kReadyMarker,
                                                "读取 archive 内 ready marker 失败", ec));
  if (status.type() != fs::file_type::regular)
    return failure(PlatformNodeRuntimeError::make("ready_marker_type_invalid", check::kReadyMarker,
                                                  "archive 内 ready marker 必须是普通文件"));
  fs::remove(marker, ec);
  if (ec)
    return failure(PlatformNodeRuntimeError::io("ready_marker_remove_failed", check::kReadyMarker,
                                                "移除 archive 内不可信 ready marker 失败", ec));
  return {};
}

RuntimeResult<void> make_node_executable(const fs::path& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0)
    return failure(PlatformNodeRuntimeError::io("node_executable_unreadable", check::kNodeExecutable,
                                                "读取 Node executable 权限失败", util::last_system_error()));
  // Everyone may read and run the file and only the owner may write it, whatever mode extraction
  // left on it.
  if (::chmod(node.c_str(), 0755) != 0)
    return failure(PlatformNodeRuntimeError::io("node_executable_permission_failed", check::kNodeExecutable,
                                                "设置 Node executable 权限失败", util::last_system_error()));
  return {};
}

// The order matters. The archive's marker goes before anything can take it for proof of readiness,
// and the mode is set after the layout check has shown that node is a regular file, because chmod
// would follow a link.
RuntimeResult<void> unpack_into(const std::string& archive, const fs::path& dir,
                                const PlatformNodeRuntimeManifest& manifest) {
  if (auto extracted = extract_archive(archive, dir); !extracted) return extracted;
  if (auto removed = remove_untrusted_marker(dir / manifest.ready_marker); !removed) return removed;
  if (auto layout = verify_runtime_layout(dir, manifest); !layout) return layout;
  return make_node_executable(dir / manifest.node_executable);
}

bool is_repair_dir_name(std::string_view name) {
  // The last infix counts, so a version text that contains "-repair-" itself does no harm. What
  // follows must be a version 4 UUID, which keeps ordinary installations out of the clean-up.
  auto at = name.rfind(kRepairInfix);
  return at != std::string_view::npos && util::is_uuid_v4(name.substr(at + kRepairInfix.size()));
}

// Repair folders that the current pointer does not name are left-overs of
// failed or superseded runs; nothing looks at them again.
void remove_abandoned_repair_dirs(const fs::path& installations, const fs::path& runtime_root) {
  std::string keep;
  // The pointer may hold a path of several parts, and its first part is the entry to keep. An
  // empty path has no first part to read, hence the test.
  if (auto named = current_pointer_dir_name(runtime_root); named && !named->empty())
    keep = fs::path(*named).begin()->string();
  std::error_code ec;
  // The names are collected first, because deleting entries while the iterator walks the folder
  // leaves it open what it will still return.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(installations, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != keep && is_repair_dir_name(name)) doomed.push_back(it->path());
  }
  for (const auto& dir : doomed) fs::remove_all(dir, ec);
}

}  // namespace

std::string safe_dir_fragment(std::string_view text) {
  std::string valid = util::to_valid_utf8(text);
  std::string out;
  // The text is made valid UTF-8 first, so the lead byte gives the length of each character. In
  // "1é" the digit takes one byte and is kept; é starts with 0xC3, takes two bytes and becomes one
  // "_".
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_';
    out += plain ? static_cast<char>(c) : '_';
    // One "_" per character, however many bytes it takes.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return out.empty() ? "runtime" : out;
}

// Version "20.1.0", target "darwin-arm64" and a hash starting with "0123456789abcdef" give
// "node-20.1.0-darwin-arm64-0123456789ab". A new archive hash leads to a new folder even when the
// version stays the same.
std::string installation_dir_name(const PlatformNodeRuntimeManifest& manifest, std::string_view runtime_version) {
  return "node-" + safe_dir_fragment(runtime_version) + "-" + safe_dir_fragment(manifest.target) + "-" +
         manifest.archive_sha256.substr(0, 12);
}

RuntimeResult<RuntimeCandidate> prepare_runtime_candidate(const fs::path& runtime_root, RuntimeBundle bundle,
                                                          Leftovers leftovers) {
  std::string archive = std::move(bundle.archive);
  RuntimeCandidate candidate{std::move(bundle.manifest), std::move(bundle.runtime_version), {},
                             RuntimeCandidateState::Installing};
  // The bundle's manifest has been moved from, so everything below must read the candidate's.
  const auto& manifest = candidate.manifest;

  std::error_code ec;
  fs::create_directories(runtime_root, ec);
  if (ec)
    return failure(PlatformNodeRuntimeError::io("runtime_dir_unwritable", check::kAppDataWritable,
                                                "创建 Platform Node runtime 目录失败", ec));
  fs::path installations = runtime_root / kInstallationsFolderName;
  fs::create_directories(installations, ec);
  if (ec)
    return failure(PlatformNodeRuntimeError::io("runtime_dir_unwritable", check::kAppDataWritable,
                                                "创建 Platform Node installations 目录失败", ec));

  auto current = current_runtime_if_ready(runtime_root, manifest);
  // Only a pointer file that exists but cannot be read stops the run here. A missing, malformed or
  // outdated pointer gives an empty value, and the search goes on.
  if (!current) return failure(std::move(current.error()));
  if (*current) {
    candidate.runtime_dir = std::move(**current);
    candidate.state = RuntimeCandidateState::ExistingCurrent;
    return candidate;
  }

  fs::path install_dir = installations / installation_dir_name(manifest, candidate.runtime_version);
  // A complete installation that the pointer does not name, for example after a run that stopped
  // between marker and switch, is reused without unpacking.
  if (runtime_dir_is_ready(install_dir, manifest)) {
    candidate.runtime_dir = std::move(install_dir);
    candidate.state = RuntimeCandidateState::ReadyNeedsActivation;
    return candidate;
  }

  const bool remove = leftovers == Leftovers::Remove;
  if (remove) remove_abandoned_repair_dirs(installations, runtime_root);
  fs::path extract_dir = install_dir;
  if (fs::exists(fs::status(install_dir, ec))) {
    // Not ready: a damaged or half-made installation. The lock's sole holder
    // replaces it; otherwise, or when it cannot be removed, the extraction
    // goes to a repair folder.
    if (remove) fs::remove_all(install_dir, ec);
    // The error of the removal is tested before the last call overwrites it. That call does not
    // follow links, so a dangling link also counts as a name in use.
    if (!remove || ec || fs::exists(fs::symlink_status(install_dir, ec)))
      extract_dir = installations / (install_dir.filename().string() + std::string(kRepairInfix) + util::new_uuid_v4());
  }

  // mkdir fails when the name exists, unlike create_directories. Two runs can therefore never
  // unpack into the same folder.
  if (::mkdir(extract_dir.c_str(), 0755) != 0)
    return failure(PlatformNodeRuntimeError::io("install_dir_unwritable", check::kSafeExtraction,
                                                "创建 Platform Node 不可变安装目录失败", util::last_system_error()));
  auto unpacked = unpack_into(archive, extract_dir, manifest);
  if (!unpacked) {
    // This call created the folder, so nobody else's files are removed. The caller gets the
    // unpacking error, even if the removal fails too.
    fs::remove_all(extract_dir, ec);
    return failure(std::move(unpacked.error()));
  }
  // The state is still Installing, because the ready marker has not been written yet.
  candidate.runtime_dir = std::move(extract_dir);
  return candidate;
}

}  // namespace orvane::platform_node_runtime
