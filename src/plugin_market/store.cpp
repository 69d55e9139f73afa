/*
 * Finds installed plugin folders, reads their lock files and replaces JSON files whole. One scan
 * of the plugin root feeds both list functions: one keeps the folders whose lock reads, the other
 * reports those whose lock fails. Writing goes through a temporary file, a flush and a rename, and
 * a failure before the rename leaves the target as it was.
 */
#include "plugin_market/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mcp/manager.hpp"
#include "util/file_read.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::plugin_market {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return util::last_system_error().message(); }

// Plugin folders of the root: directories (links followed) whose names do
// not begin with ".", with their decoded names, in ascending byte order.
std::vector<std::pair<fs::path, std::string>> plugin_folders(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  // A missing or unreadable root makes this the end iterator, so the result is empty and no error
  // is raised. An error while stepping ends the scan with what was found so far.
  for (fs::directory_iterator it(installed_plugins_root(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    std::string name = util::to_valid_utf8(it->path().filename().string());
    if (name.starts_with('.')) continue;
    out.emplace_back(it->path(), std::move(name));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// Succeeds only once the whole text is written and flushed. A write may take fewer bytes than
// asked: of 10 bytes with 4 accepted, the loop goes on with the remaining 6. A call interrupted by
// a signal is repeated.
Outcome<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failure(errno_text());
  return {};
}

}  // namespace

fs::path installed_plugins_root(const fs::path& data_dir) { return data_dir / "plugins"; }

Outcome<PluginInstallLock> read_install_lock(const fs::path& plugin_dir) {
  auto text = util::read_whole_file(plugin_dir / kLockFileName);
  if (!text) return failure("读取插件 lock 失败: " + errno_text());
  auto lock = parse_record<PluginInstallLock>(*text);
  if (!lock) return failure("插件 lock 无效: " + lock.error());
  return lock;
}

std::vector<InstalledLock> installed_locks(const fs::path& data_dir) {
  std::vector<InstalledLock> out;
  for (auto& [folder, name] : plugin_folders(data_dir)) {
    if (auto lock = read_install_lock(folder)) out.emplace_back(folder, std::move(*lock));
  }
  return out;
}

std::vector<std::string> installed_lock_issues(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (auto& [folder, name] : plugin_folders(data_dir)) {
    if (auto lock = read_install_lock(folder); !lock) out.push_back(name + ": " + lock.error());
  }
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Outcome<void> write_json_atomic(const fs::path& target, const ordered_json& value) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return failure("目标路径缺少父目录");
  std::string bytes;
  try {
    bytes = pretty(value);
  } catch (const nlohmann::json::exception& e) {
    return failure("序列化插件数据失败: " + std::string(e.what()));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failure("创建插件目录失败: " + ec.message());

  std::string name = target.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = "data";
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // The fresh UUID keeps concurrent writers apart, and O_EXCL refuses a path that already exists.
  fs::path temp = parent / ("." + name + "." + util::new_uuid_v4() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failure("写入插件临时文件失败: " + errno_text());
  auto written = write_all(fd, bytes);
  ::close(fd);
  if (!written) {
    fs::remove(temp, ec);
    return failure("写入插件临时文件失败: " + written.error());
  }
  // One rename over the target: a reader finds the old or the new file, never none.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Taken before the remove, which may overwrite errno.
    std::string error = errno_text();
    fs::remove(temp, ec);
    return failure("提交插件数据失败: " + error);
  }
  // The rename has already taken effect, so a folder that cannot be opened or flushed does not
  // turn the write into a failure.
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

runtime::AsyncMutex& plugin_lifecycle_lock() { return mcp::plugin_lifecycle_lock(); }

}  // namespace orvane::plugin_market
