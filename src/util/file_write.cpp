#include "util/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/uuid.hpp"

namespace orvane::util {

std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  auto temp = target;
  temp.replace_filename("." + target.filename().string() + "." + new_uuid_v4().substr(0, 8) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  for (std::size_t done = 0; done < bytes.size() && !ec;) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = {errno, std::generic_category()};
    else done += static_cast<std::size_t>(n);
  }
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = {errno, std::generic_category()};
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace orvane::util
