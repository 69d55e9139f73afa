/*
 * Holds the process's current browser choice and searches the machine for an installed
 * Chromium-family browser. The getters and setters reach two function-local statics, each an
 * optional path with its own mutex, so threads may read and replace them freely. The search
 * neither reads nor changes these values; its caller stores a result it wants to use.
 */
#include "office_browser_runtime/browser_locations.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "util/file_read.hpp"

namespace orvane::office_browser_runtime {

namespace {

namespace fs = std::filesystem;

struct LockedPath {
  std::shared_mutex mutex;
  std::optional<fs::path> value;

  std::optional<fs::path> get() {
    std::shared_lock lock(mutex);
    return value;
  }
  void set(std::optional<fs::path> path) {
    std::unique_lock lock(mutex);
    value = std::move(path);
  }
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so no start-up order matters.
LockedPath& active_browser() {
  static LockedPath value;
  return value;
}

LockedPath& managed_bin_dir() {
  static LockedPath value;
  return value;
}

// Order is preference within one PATH folder; an earlier folder still wins over a better name in a
// later one.
constexpr std::string_view kPathNames[] = {
    "google-chrome", "google-chrome-stable", "chromium",     "chromium-browser",
    "chrome",        "microsoft-edge",       "microsoft-edge-stable", "msedge",
};

constexpr std::string_view kInstallPaths[] = {
    "/usr/bin/chromium",
    "/usr/bin/chromium-headless-shell",
    "/opt/google/chrome/chrome",
    "/opt/microsoft/msedge/msedge",
};

}  // namespace

std::optional<fs::path> active_browser_executable() { return active_browser().get(); }
std::optional<fs::path> managed_browser_bin_dir() { return managed_bin_dir().get(); }
void set_active_browser_executable(std::optional<fs::path> path) { active_browser().set(std::move(path)); }
void set_managed_browser_bin_dir(std::optional<fs::path> path) { managed_bin_dir().set(std::move(path)); }

void clear_active_browser() {
  set_active_browser_executable(std::nullopt);
  set_managed_browser_bin_dir(std::nullopt);
}

std::optional<fs::path> find_system_chromium() {
  if (const char* named = std::getenv("ORVANE_OFFICE_BROWSER_BIN"); named && *named && util::is_regular_file(named))
    return fs::path(named);
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      // With "/a::/b" the loop tries "/a", skips the empty entry and ends with "/b", where find
      // gives npos and substr takes the whole rest.
      auto colon = rest.find(':');
      fs::path folder(rest.substr(0, colon));
      if (!folder.empty()) {
        for (auto name : kPathNames)
          if (util::is_regular_file(folder / name)) return folder / name;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto location : kInstallPaths)
    if (util::is_regular_file(location)) return fs::path(location);
  return std::nullopt;
}

}  // namespace orvane::office_browser_runtime
