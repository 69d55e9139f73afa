/*
 * Replaces whole files through a temporary sibling and creates private directory chains, reporting
 * failures as error codes.
 */
#include "util/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/system_error.hpp"
#include "util/uuid.hpp"

namespace orvane::util {

std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes, Access access) {
  auto temp = target;
  // The temporary file sits in the target's own folder, because rename cannot cross file systems.
  // For "a.txt" the name is ".a.txt.", eight characters of a UUID, then ".tmp".
  temp.replace_filename("." + target.filename().string() + "." + new_uuid_v4().substr(0, 8) + ".tmp");
  // O_EXCL refuses a name already in use. That failure returns at once, so the other file is not
  // unlinked below.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access == Access::Private ? 0600 : 0666);
  if (fd < 0) return last_system_error();
  std::error_code ec;
  for (std::size_t done = 0; done < bytes.size() && !ec;) {
    // write may take fewer bytes than asked, so the loop goes on from what was accepted.
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = last_system_error();
    else done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so a crash cannot leave the target's name on data that has not
  // reached the disk. Once an error is set, later steps are skipped and the first error is kept.
  if (!ec && ::fsync(fd) != 0) ec = last_system_error();
  if (::close(fd) != 0 && !ec) ec = last_system_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_system_error();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // These parts name directories that are not to be created here, but they stay in the prefix.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // An existing entry is accepted and keeps its mode.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return last_system_error();
  }
  struct stat st {};
  // EEXIST also covers a plain file in the way, so the end result is checked to be a directory.
  if (::stat(dir.c_str(), &st) != 0) return last_system_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace orvane::util
