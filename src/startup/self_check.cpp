#include "startup/self_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"

namespace orvane::startup::self_check {

namespace {

std::string os_error() { return std::strerror(errno); }

}  // namespace

std::optional<std::string> write_runtime_self_check_report(const std::filesystem::path& path,
                                                           const nlohmann::json& report) {
  auto parent = path.parent_path();
  if (!parent.empty() && path.has_filename()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return "创建环境检查输出目录失败: " + ec.message();
  }
  std::string text;
  try {
    text = report.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::string("序列化环境检查报告失败: ") + e.what();
  }
  if (parent.empty() || !path.has_filename() || path == path.root_path()) return "环境检查输出路径缺少父目录";
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "环境检查输出文件名非法";
  auto temp = parent / ("." + name + "." + std::to_string(::getpid()) + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string message = "创建环境检查临时报告失败: " + os_error();
    ::unlink(temp.c_str());
    return message;
  }
  std::optional<std::string> failure;
  for (std::size_t done = 0; done < text.size() && !failure;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "写入环境检查临时报告失败: " + os_error();
    else done += static_cast<std::size_t>(n);
  }
  if (!failure && ::fsync(fd) != 0) failure = "同步环境检查临时报告失败: " + os_error();
  ::close(fd);
  if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) failure = "提交环境检查报告失败: " + os_error();
  if (failure) ::unlink(temp.c_str());
  return failure;
}

runtime::Task<int> run_runtime_self_check(app::AppState& state, std::filesystem::path report_path) {
  (void)state;
  // The agent runtime service is not part of this build, so its preparation
  // cannot succeed; the report says so and the check fails.
  auto error = OrvaneError::runtime_unavailable("agent runtime service is not available");
  auto fault = contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation(std::move(error),
                                                                                  "desktop.runtime_self_check");
  nlohmann::json fault_json;
  to_json(fault_json, fault);
  nlohmann::json report = {{"ok", false}, {"fault", fault_json}};
  if (auto failure = write_runtime_self_check_report(report_path, report)) {
    logging::error("orvane::startup", "Agent runtime 检查报告写入失败",
                   {{"operation", "desktop.runtime_self_check.write"}, {"source_kind", "ioWrite"}, {"error", *failure}});
  }
  co_return 2;
}

}  // namespace orvane::startup::self_check
