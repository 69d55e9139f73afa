#include "python_components/retired_memory_ai.hpp"

#include <array>

#include "platform/shell.hpp"

namespace orvane::python_components {

namespace {

namespace fs = std::filesystem;

OrvaneError rejected() { return OrvaneError::security_violation("retired_memory_ai_cleanup_path_rejected"); }

bool absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The candidate's parents below `data_dir` must be real folders (or absent):
// a link there would lead the removal outside the data directory.
Result<bool> parents_are_plain(const fs::path& data_dir, const fs::path& relative) {
  fs::path at = data_dir;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    at /= *it;
    std::error_code ec;
    auto status = fs::symlink_status(at, ec);
    if (ec && !absent(ec)) return fail(OrvaneError::io(ec, at.string()));
    if (!fs::exists(status)) return false;
    if (fs::is_symlink(status)) return fail(rejected());
  }
  return true;
}

}  // namespace

Result<std::vector<fs::path>> remove_retired_memory_ai_data(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::other("无法获取 Python 组件目录: " + data_dir.error()));
  return remove_retired_memory_ai_data_in_dir(*data_dir);
}

Result<std::vector<fs::path>> remove_retired_memory_ai_data_in_dir(const fs::path& data_dir) {
  const std::array<fs::path, 2> candidates = {fs::path("runtimes") / "python" / "components" / "memory-ai",
                                              fs::path("memory-ai")};
  std::vector<fs::path> removed;
  for (const auto& relative : candidates) {
    const fs::path path = data_dir / relative;
    // The candidates are fixed joins below the data directory; what can still
    // lead outside it is a link on the way.
    auto reachable = parents_are_plain(data_dir, relative);
    if (!reachable) return fail(reachable.error());
    if (!*reachable) continue;
    std::error_code ec;
    // Following links: a dangling link counts as absent and stays.
    auto target = fs::status(path, ec);
    if (ec && !absent(ec)) return fail(OrvaneError::io(ec, path.string()));
    if (!fs::exists(target)) continue;
    ec.clear();
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      fs::remove(path, ec);
    } else if (!fs::is_directory(path, ec)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    } else {
      fs::remove_all(path, ec);
    }
    if (ec) return fail(OrvaneError::io(ec, path.string()));
    removed.push_back(path);
  }
  return removed;
}

}  // namespace orvane::python_components
