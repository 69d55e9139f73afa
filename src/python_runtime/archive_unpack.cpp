/*
 * Writes the members of a tar archive below a folder, one by one in archive order.
 * unpack_checked_tar_gz opens the bytes and hands the reader to unpack_checked, which tests a
 * member's path, type and link target before it touches the disk for that member. The first
 * failure ends the loop and leaves what earlier members wrote, so the caller has to clear the
 * folder.
 */
#include "python_runtime/archive_unpack.hpp"

#include <system_error>

#include "python_runtime/managed_python.hpp"
#include "util/tar_gz_reader.hpp"

namespace orvane::python_runtime {

namespace {

namespace fs = std::filesystem;

std::unexpected<UnpackFailure> failure(UnpackFault fault, std::string detail = {}) {
  return std::unexpected(UnpackFailure{fault, std::move(detail)});
}

// Every component a plain name; an empty path (no components) passes.
bool plain_components(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.empty() || is_safe_relative_path(path);
}

std::string parent_of(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  // For "bin/python3" this gives "bin"; a name without a slash gives an empty parent.
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Whatever is at `path` goes first, unless it is a folder.
std::error_code clear_place(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  // An unreadable status, as for a place not yet taken, is no failure here and is left to the
  // write that follows.
  if (ec) return {};
  if (!fs::is_directory(status)) fs::remove(path, ec);
  return ec;
}

std::error_code make_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return ec;
}

}  // namespace

std::expected<void, UnpackFailure> unpack_checked_tar_gz(std::string_view bytes, const fs::path& dir) {
  auto reader = util::TarGzReader::open(bytes);
  if (!reader) return failure(UnpackFault::Open, reader.error());
  return unpack_checked(*reader, dir);
}

std::expected<void, UnpackFailure> unpack_checked(util::TarGzReader& reader, const fs::path& dir) {
  while (true) {
    auto next = reader.next();
    if (!next) return failure(UnpackFault::Entry, next.error());
    if (!*next) return {};
    const util::TarMember& member = **next;
    if (!member.path) return failure(UnpackFault::Path, "entry path unreadable");
    const std::string& path = *member.path;
    if (!plain_components(path)) return failure(UnpackFault::UnsafePath);
    const bool link = member.type == util::TarMemberType::SymbolicLink;
    if (member.type != util::TarMemberType::File && member.type != util::TarMemberType::Directory && !link)
      return failure(UnpackFault::UnsafeType);
    if (link) {
      if (!member.link_target) return failure(UnpackFault::LinkNoTarget);
      const std::string& target = *member.link_target;
      if (target.empty() || target.front() == '/') return failure(UnpackFault::UnsafeLink);
      std::string parent = parent_of(path);
      // The target is judged as if joined to the link's own folder: for "bin/python3" the target
      // "python3.12" becomes "bin/python3.12" and passes, while "../lib/x" brings in a ".." and is
      // refused.
      if (!is_safe_relative_path(parent.empty() ? target : parent + "/" + target))
        return failure(UnpackFault::UnsafeLink);
    }
    std::string_view relative = path;
    while (relative.ends_with('/')) relative.remove_suffix(1);
    if (relative.empty()) continue;
    const fs::path at = dir / fs::path(relative).lexically_normal();
    std::error_code ec;
    if (member.type == util::TarMemberType::Directory) {
      fs::create_directories(at, ec);
      // Only the nine rwx bits are kept, so 01755 becomes 0755.
      if (!ec) fs::permissions(at, static_cast<fs::perms>(member.mode & 0777), ec);
      if (ec) return failure(UnpackFault::Write, ec.message());
      continue;
    }
    // A file may come before its folder in the archive, so parents are made first. Clearing the
    // place lets a later member replace an earlier file or link of the same name.
    if ((ec = make_parents(at)) || (ec = clear_place(at))) return failure(UnpackFault::Write, ec.message());
    if (link) {
      fs::create_symlink(*member.link_target, at, ec);
      if (ec) return failure(UnpackFault::Write, ec.message());
      continue;
    }
    if (auto written = reader.write_new_file(at, member); !written) return failure(UnpackFault::Write, written.error());
  }
}

}  // namespace orvane::python_runtime
