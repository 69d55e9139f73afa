/*
 * Keeps track of which installed interpreter is current, through small JSON pointer files.
 * managed_python_candidate first calls recover_pending_python_runtime, then reads, parses and
 * checks "current.json"; the two executable lookups narrow its answer. Installing code writes
 * "pending.json" and calls the same recovery to make the switch. A lookup can therefore rename and
 * delete files, and no function here takes managed_python_prepare_lock itself.
 */
#include "python_runtime/managed_python.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/shell.hpp"
#include "runtime/async_mutex.hpp"
#include "util/json_reader.hpp"
#include "util/system_error.hpp"

namespace orvane::python_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kPointerFields = {"dir_name", "executable"};

// symlink_status looks at the entry itself, so a dangling link counts as present; a status error
// counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

Result<void> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(OrvaneError::io(ec, from.string()));
  return {};
}

Result<void> delete_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  return {};
}

// The whole file, or the system's error.
Result<std::string> read_bytes(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(OrvaneError::io(util::last_system_error(), path.string()));
  std::string bytes;
  char buffer[8192];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  // fread returns 0 at the end and on an error alike; ferror tells a whole file from one cut
  // short.
  if (std::ferror(file.get())) return fail(OrvaneError::io(std::error_code(EIO, std::system_category()), path.string()));
  return bytes;
}

std::string unsafe_pointer() { return "Python 运行时指针路径不安全"; }

bool pointer_is_safe(const CurrentPythonRuntime& pointer) {
  return is_safe_relative_path(pointer.dir_name) && is_safe_relative_path(pointer.executable);
}

}  // namespace

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive so that the empty part after a final slash is visited too. "a/./b/"
  // passes with the parts "a", ".", "b" and ""; "./a" fails on its first part and "a/../b" on its
  // second.
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return true;
}

std::expected<CurrentPythonRuntime, std::string> parse_pointer(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value) return std::unexpected(value.error().detail());
  auto reader = util::FieldReader::lenient(*value, "struct CurrentPythonRuntime", kPointerFields);
  if (!reader) return std::unexpected(reader.error().detail());
  auto dir_name = reader->required<std::string>("dir_name");
  if (!dir_name) return std::unexpected(dir_name.error().detail());
  auto executable = reader->required<std::string>("executable");
  if (!executable) return std::unexpected(executable.error().detail());
  return CurrentPythonRuntime{std::move(*dir_name), std::move(*executable)};
}

std::string pointer_text(const CurrentPythonRuntime& pointer) {
  nlohmann::ordered_json value;
  value["dir_name"] = pointer.dir_name;
  value["executable"] = pointer.executable;
  // dump throws when a name is not valid UTF-8; install_python_archive catches that.
  return value.dump(2);
}

fs::path python_runtime_dir(const fs::path& data_dir) { return data_dir / "runtimes" / "python"; }

fs::path python_installations_dir(const fs::path& data_dir) { return python_runtime_dir(data_dir) / "installations"; }

Result<bool> recover_pending_python_runtime(const fs::path& data_dir) {
  const fs::path root = python_runtime_dir(data_dir);
  const fs::path current = root / "current.json";
  const fs::path pending = root / "pending.json";
  const fs::path backup = root / "current.json.replace-backup";

  // A backup means that an earlier call was cut short. Without "current.json" the stop came
  // between the two renames, so the old pointer is put back; with it the new pointer already
  // stands and the backup is only a leftover.
  if (present(backup)) {
    auto restored = present(current) ? delete_file(backup) : move_file(backup, current);
    if (!restored) return fail(restored.error());
  }
  if (!present(pending)) return false;
  auto bytes = read_bytes(pending);
  if (!bytes) return fail(bytes.error());
  auto pointer = parse_pointer(*bytes);
  if (!pointer) return fail(OrvaneError::runtime_integrity("Python 运行时待切换指针损坏: " + pointer.error()));
  if (!pointer_is_safe(*pointer)) return fail(OrvaneError::runtime_integrity(unsafe_pointer()));
  // The installation folder may not have been renamed into place yet. "pending.json" stays, so a
  // later call can still finish the switch.
  if (!regular_file(python_installations_dir(data_dir) / pointer->dir_name / pointer->executable)) return false;

  if (present(current)) {
    if (auto kept = move_file(current, backup); !kept) return fail(kept.error());
  }
  if (auto switched = move_file(pending, current); !switched) {
    // Undoes the first rename. Its own failure is dropped: the backup then stays, and the next
    // call tries to restore it.
    if (present(backup)) (void)move_file(backup, current);
    return fail(switched.error());
  }
  if (present(backup)) {
    // An error here comes after the switch itself; the next call tries again to delete the backup.
    if (auto removed = delete_file(backup); !removed) return fail(removed.error());
  }
  return true;
}

ManagedPythonCandidate managed_python_candidate(const fs::path& data_dir) {
  if (auto recovered = recover_pending_python_runtime(data_dir); !recovered)
    return ManagedPythonBroken{"Python 运行时待切换指针恢复失败: " + recovered.error().display()};
  const fs::path current = python_runtime_dir(data_dir) / "current.json";
  if (!present(current)) return ManagedPythonNotInstalled{};
  auto bytes = read_bytes(current);
  // read_bytes fails only with an io error, so the system's code is there to describe.
  if (!bytes) return ManagedPythonBroken{"Python 运行时指针读取失败: " + bytes.error().io_code().message()};
  auto pointer = parse_pointer(*bytes);
  if (!pointer) return ManagedPythonBroken{"Python 运行时指针损坏: " + pointer.error()};
  if (!pointer_is_safe(*pointer)) return ManagedPythonBroken{unsafe_pointer()};
  return ManagedPythonFound{python_installations_dir(data_dir) / pointer->dir_name / pointer->executable};
}

std::optional<fs::path> managed_python_executable(const fs::path& data_dir) {
  auto candidate = managed_python_candidate(data_dir);
  // Broken and not installed both become an empty result; managed_python_candidate keeps the
  // reason.
  if (auto* found = std::get_if<ManagedPythonFound>(&candidate)) return found->path;
  return std::nullopt;
}

Result<std::optional<fs::path>> managed_python_executable_for_app(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::runtime_unavailable("无法获取运行时目录: " + data_dir.error()));
  auto path = managed_python_executable(*data_dir);
  // A missing interpreter is an empty success; only an unknown data directory is an error.
  if (!path || !regular_file(*path)) return std::optional<fs::path>{};
  return path;
}

runtime::AsyncMutex& managed_python_prepare_lock() {
  // Created on the first call and shared by all callers in the process; C++ initialises it once
  // even when threads race.
  static runtime::AsyncMutex lock;
  return lock;
}

}  // namespace orvane::python_runtime
