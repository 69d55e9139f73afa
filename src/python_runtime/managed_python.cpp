#include "python_runtime/managed_python.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/shell.hpp"

namespace orvane::python_runtime {

namespace {

namespace fs = std::filesystem;

// Not empty, not absolute, and no ".", ".." or root component except "." inside.
bool is_safe_relative_path(const std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace

fs::path python_runtime_dir(const fs::path& data_dir) { return data_dir / "runtimes" / "python"; }

fs::path python_installations_dir(const fs::path& data_dir) { return python_runtime_dir(data_dir) / "installations"; }

std::optional<fs::path> managed_python_executable(const fs::path& data_dir) {
  std::ifstream in(python_runtime_dir(data_dir) / "current.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto pointer = nlohmann::json::parse(text.str(), nullptr, false);
  if (!pointer.is_object()) return std::nullopt;
  auto dir = pointer.find("dir_name");
  auto exe = pointer.find("executable");
  if (dir == pointer.end() || exe == pointer.end() || !dir->is_string() || !exe->is_string()) return std::nullopt;
  const auto& dir_name = dir->get_ref<const std::string&>();
  const auto& executable = exe->get_ref<const std::string&>();
  if (!is_safe_relative_path(dir_name) || !is_safe_relative_path(executable)) return std::nullopt;
  return python_installations_dir(data_dir) / dir_name / executable;
}

Result<std::optional<fs::path>> managed_python_executable_for_app(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::runtime_unavailable("无法获取运行时目录: " + data_dir.error()));
  auto path = managed_python_executable(*data_dir);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::optional<fs::path>{};
  return path;
}

}  // namespace orvane::python_runtime
