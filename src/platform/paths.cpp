#include "platform/paths.hpp"

#include <cstdlib>

namespace orvane::platform::paths {

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> resource_dir() {
  if (const char* dir = std::getenv("ORVANE_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("无法确定可执行文件位置: " + ec.message());
  return exe.parent_path() / "resources";
}

}  // namespace orvane::platform::paths
