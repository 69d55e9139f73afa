#include "platform/paths.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace orvane::platform::paths {

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
}

std::optional<std::filesystem::path> logs_dir() {
  if (const char* dir = std::getenv("ORVANE_DIAGNOSTIC_LOG_DIR"); dir && !blank(dir)) return std::filesystem::path(dir);
  auto data = app_data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

}  // namespace orvane::platform::paths
