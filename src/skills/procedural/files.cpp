/*
 * Wraps the POSIX calls through which the store's files are read, written and renamed, and returns
 * each error as a value. The small helpers give a bare std::error_code, while atomic_write and
 * for_each_json_file put a message in front of it. atomic_write first settles a backup that an
 * earlier run left, then fills a temporary sibling, and only then touches the target, so its steps
 * must keep this order.
 */
#include "skills/procedural/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_read.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the other
// 6. A signal that interrupts the call before any byte is written only causes a retry.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::last_system_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool exists_at(const fs::path& path) {
  // lstat looks at the link itself and not at its target, which is why a dangling link counts as
  // present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  auto fd = util::open_regular_file(path.c_str());
  if (!fd) return std::unexpected(fd.error());
  return util::read_and_close(*fd);
}

std::error_code write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::last_system_error();
  std::error_code written = write_all(fd, bytes);
  // close can report a late write error, but it must not hide an earlier one from write_all.
  if (::close(fd) != 0 && !written) written = util::last_system_error();
  return written;
}

Outcome<void> for_each_json_file(const fs::path& folder, std::string_view listing, std::string_view reading,
                                 const std::function<Outcome<void>(std::string)>& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto text = read_file(it->path());
    if (!text) return failure(reading, text.error());
    if (auto handled = each(std::move(*text)); !handled) return handled;
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and ec is
  // the only sign that the listing was cut short.
  if (ec) return failure(listing, ec);
  return {};
}

std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return util::last_system_error();
  return {};
}

Outcome<void> atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return failure("目标路径没有父目录。");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failure("创建目录失败: ", ec);
  std::string name = target.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return failure("目标文件名必须是 UTF-8。");

  fs::path backup = parent / ("." + name + ".replace-backup");
  // A backup here means that an earlier replacement stopped halfway. Without a target it is the
  // only copy of the old content and goes back into place; with a target it is merely a leftover.
  if (exists_at(backup)) {
    if (!exists_at(target)) {
      if (::rename(backup.c_str(), target.c_str()) != 0) return failure("恢复替换备份失败: ", util::last_system_error());
    } else if (::unlink(backup.c_str()) != 0) {
      return failure("清理旧替换备份失败: ", util::last_system_error());
    }
  }

  fs::path temporary = parent / (".tmp-" + util::new_uuid_v4());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failure("创建临时文件失败: ", util::last_system_error());
  std::error_code written = write_all(fd, bytes);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (!written && ::fdatasync(fd) != 0) written = util::last_system_error();
  ::close(fd);
  if (written) return failure("写入临时文件失败: ", written);

  if (!exists_at(target)) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failure("原子替换失败: ", util::last_system_error());
    return {};
  }
  if (::rename(target.c_str(), backup.c_str()) != 0) return failure("保存旧文件失败: ", util::last_system_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before the old file is moved back, because that rename may overwrite errno.
    std::error_code replaced = util::last_system_error();
    (void)::rename(backup.c_str(), target.c_str());
    return failure("原子替换失败: ", replaced);
  }
  // The target already holds the new bytes at this point, even when the failure is returned; the
  // next atomic_write to it tries the removal again.
  if (::unlink(backup.c_str()) != 0) return failure("清理旧文件失败: ", util::last_system_error());
  return {};
}

}  // namespace orvane::skills::procedural
