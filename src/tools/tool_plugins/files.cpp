/*
 * Creates, replaces and removes files through POSIX calls and reports failures with the system
 * error and the path. replace_file builds on create_new_file, which builds on write_all; both
 * clean up with remove_quietly when a later step fails.
 */
#include "tools/tool_plugins/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "util/uuid.hpp"

namespace orvane::tools::tool_plugins {

namespace {

OrvaneError os_error(int code, const std::filesystem::path& path) {
  return OrvaneError::io(std::error_code(code, std::generic_category()), path.string());
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered, so the loop drops what was written and goes on
    // with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno, path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  // Endings can be mixed, so it repeats: "/opt/officecli/./" becomes "/opt/officecli/.", then
  // "/opt/officecli", and gives "officecli".
  while (true) {
    if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    else if (path.ends_with("/.")) path.remove_suffix(2);
    else break;
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

Result<CreateOutcome> create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return CreateOutcome::Exists;
    return fail(os_error(errno, path));
  }
  auto written = write_all(fd, bytes, path);
  // Closing can report a write error that was held back, so a failed close counts as a failed
  // write.
  bool closed = ::close(fd) == 0;
  if (written && !closed) written = fail(os_error(errno, path));
  if (!written) {
    remove_quietly(path);
    return fail(written.error());
  }
  return CreateOutcome::Created;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temporary = path;
  temporary += "." + util::new_uuid_v4() + ".tmp";
  auto created = create_new_file(temporary, bytes, 0644);
  if (!created) return fail(created.error());
  if (*created == CreateOutcome::Exists) return fail(os_error(EEXIST, temporary));
  // The temporary file lies in the same directory, so the rename stays on one file system and
  // swaps the name in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before remove_quietly, which may change errno.
    auto error = os_error(errno, path);
    remove_quietly(temporary);
    return fail(error);
  }
  return {};
}

Result<void> ensure_new_output(const std::filesystem::path& source, const std::filesystem::path& output) {
  std::error_code ec;
  if (std::filesystem::exists(output, ec) || output == source) return fail(OrvaneError::invalid_input("office_output_must_be_new_copy"));
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace orvane::tools::tool_plugins
