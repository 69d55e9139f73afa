/*
 * Derives the per-user folders and the resource folder from environment variables, with fixed
 * fallbacks. The variables are read again on each call, and only app_cache_dir creates folders.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::platform::paths {

std::optional<std::filesystem::path> app_data_dir() {
  // A relative XDG value is ignored, as the XDG base directory rules ask, and HOME is used
  // instead.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".cache";
  } else {
    return std::unexpected("no cache directory: neither XDG_CACHE_HOME nor HOME is set");
  }
  std::error_code ec;
  // mkdir below creates a single level, so the parents must exist first.
  std::filesystem::create_directories(base, ec);
  if (ec) return std::unexpected(base.string() + ": " + ec.message());
  auto dir = base / kIdentifier;
  // mkdir with the mode itself, so the folder is never visible with wider rights.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  // An existing entry was accepted above, and it could be a plain file.
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(dir.string() + ": not a directory");
  return dir;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // A relative HOME counts as unset.
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> resource_dir() {
  if (const char* dir = std::getenv("ORVANE_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  // The link names the running binary itself, whatever the working directory: /opt/x/bin/app gives
  // /opt/x/bin/resources.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("无法确定可执行文件位置: " + ec.message());
  return exe.parent_path() / "resources";
}

}  // namespace orvane::platform::paths
