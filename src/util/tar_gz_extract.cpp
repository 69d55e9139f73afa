/*
 * Unpacks an archive in one pass, taking each member from TarGzReader::next and writing it before
 * asking for the following one. Entry count, type, path, duplicates and declared size are checked
 * in that order before the disk is touched for that member. The first failure ends the run, and
 * what earlier members wrote stays in dir, so clearing it is up to the caller.
 */
#include "util/tar_gz_extract.hpp"

#include <optional>
#include <set>
#include <vector>

#include "util/tar_gz_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::util {

namespace fs = std::filesystem;

namespace {

// ExtractFailure keeps code as a view, so pass string literals.
std::unexpected<ExtractFailure> failure(std::string_view code, std::string detail = {}, std::error_code io = {}) {
  return std::unexpected(ExtractFailure{code, std::move(detail), io});
}

// The entry path made relative and free of "." and ".."; nullopt when it
// climbs out or is absolute.
std::optional<std::vector<std::string_view>> normalized_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) return std::nullopt;
  // "./a//b/" gives "a" and "b", while "a/../b" is refused even though it would stay inside the
  // folder.
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    parts.push_back(piece);
  }
  return parts;
}

}  // namespace

std::expected<void, ExtractFailure> extract_tar_gz(const std::string& bytes, const fs::path& dir,
                                                   ExtractLimits limits) {
  auto opened = TarGzReader::open(bytes);
  if (!opened) return failure("archive_invalid", opened.error());
  TarGzReader& reader = *opened;

  std::uint64_t entries = 0;
  std::uint64_t total_size = 0;
  std::set<std::string> seen;
  while (true) {
    auto next = reader.next();
    if (!next) return failure("archive_entry_invalid", next.error());
    if (!*next) break;
    const TarMember& member = **next;

    if (entries < UINT64_MAX) ++entries;
    if (entries > limits.max_entries) return failure("archive_entry_limit_exceeded");

    bool is_dir = member.type == TarMemberType::Directory;
    bool is_file = member.type == TarMemberType::File;
    if (!is_dir && !is_file) return failure("archive_entry_type_unsafe");

    if (!member.path) return failure("archive_path_invalid", "the header has no path");
    auto parts = normalized_components(*member.path);
    if (!parts) return failure("archive_path_traversal");
    // An entry such as "./" names dir itself and has nothing to create, but it has already counted
    // towards max_entries.
    if (parts->empty()) continue;

    fs::path relative;
    std::string key;
    for (auto part : *parts) {
      relative /= part;
      if (!key.empty()) key += '/';
      key += part;
    }
    // The key is for comparison only; the target is built from the entry's own bytes. "a\b" and
    // "a/b" share the key "a/b", so the second is refused.
    key = to_valid_utf8(key);
    for (char& c : key)
      if (c == '\\') c = '/';
    // Parents made implicitly are not recorded, so "a/" may still follow "a/b".
    if (!seen.insert(std::move(key)).second) return failure("archive_duplicate_path");

    if (is_file) {
      if (!member.size) return failure("archive_entry_size_invalid", "the header has no valid size");
      std::uint64_t size = *member.size;
      // Tested before the addition, since a wrapped total would slip under max_bytes.
      if (size > UINT64_MAX - total_size) return failure("archive_size_overflow");
      total_size += size;
      if (total_size > limits.max_bytes) return failure("archive_extracted_size_exceeded");
    }

    fs::path target = dir / relative;
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target, ec);
      if (ec) return failure("archive_directory_create_failed", {}, ec);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failure("archive_parent_create_failed", {}, ec);
    // The folder is the caller's own and holds no links, so the reader's
    // O_EXCL|O_NOFOLLOW only guard against a path that is already there.
    if (auto unpacked = reader.write_new_file(target, member); !unpacked)
      return failure("archive_unpack_failed", unpacked.error());
  }
  return {};
}

}  // namespace orvane::util
