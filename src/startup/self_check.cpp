/*
 * Prepares the agent runtime service, runs the managed-model canary with a token from the
 * environment and turns the outcome into a JSON report. A failure at any of these steps becomes a
 * report with ok false and a fault, so a failed check is still written out. The exit status is 0
 * when the check passed and its report was written, otherwise 2. The service must already be in
 * the shared state.
 */
#include "startup/self_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent_runtime/service.hpp"
#include "app/app_state.hpp"
#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "util/utf8.hpp"

namespace orvane::startup::self_check {

namespace {

constexpr std::string_view kOperation = "desktop.runtime_self_check";
constexpr const char* kTokenVariable = "ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN";

std::string os_error() { return std::strerror(errno); }

// The token exactly as set; empty when unset or not valid text (the canary
// refuses an empty or blank one).
std::string smoke_access_token() {
  const char* value = std::getenv(kTokenVariable);
  if (!value || !util::is_valid_utf8(value)) return {};
  return value;
}

nlohmann::json failed_report(OrvaneError error) {
  auto fault = contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation(std::move(error), kOperation);
  nlohmann::json fault_json;
  to_json(fault_json, fault);
  return {{"ok", false}, {"fault", std::move(fault_json)}};
}

// The state is held by reference across suspensions, so it must outlive the task. If prepare
// fails, the canary is not run.
runtime::Task<nlohmann::json> build_report(app::AppState& state) {
  using agent_runtime::service::AgentRuntimeService;
  auto service = state.get<AgentRuntimeService>();
  if (!service) co_return failed_report(OrvaneError::runtime_unavailable("agent runtime service is not available"));
  auto token = smoke_access_token();
  auto runtime_state = co_await service->prepare();
  if (!runtime_state) co_return failed_report(std::move(runtime_state.error()));
  auto canary = co_await AgentRuntimeService::run_release_managed_model_canary(service, std::move(token));
  if (!canary) co_return failed_report(std::move(canary.error()));
  // Plain JSON objects: every member list in ascending key order.
  co_return nlohmann::json{{"ok", true},
                           {"runtime", nlohmann::json(agent_runtime::product::to_json(*runtime_state))},
                           {"managedModel", nlohmann::json(agent_runtime::service::to_json(*canary))}};
}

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
    // dump throws on strings that are not valid UTF-8; the catch turns that into a returned
    // message before a file is opened.
    text = report.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::string("序列化环境检查报告失败: ") + e.what();
  }
  // A bare report.json has an empty parent and is refused, as is a path ending in a slash.
  if (parent.empty() || !path.has_filename() || path == path.root_path()) return "环境检查输出路径缺少父目录";
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "环境检查输出文件名非法";
  // For report.json and process 4321 this is .report.json.4321.tmp in the target's own directory,
  // where a rename can replace the target in one step.
  auto temp = parent / ("." + name + "." + std::to_string(::getpid()) + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The message is built first because unlink may overwrite errno.
    std::string message = "创建环境检查临时报告失败: " + os_error();
    ::unlink(temp.c_str());
    return message;
  }
  std::optional<std::string> failure;
  // write may take fewer bytes than asked: with 10 bytes and 4 accepted, the next call starts at
  // offset 4 with 6 left. An interrupted call is repeated from the same offset.
  for (std::size_t done = 0; done < text.size() && !failure;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "写入环境检查临时报告失败: " + os_error();
    else done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name does not come to point at data still only in
  // memory.
  if (!failure && ::fsync(fd) != 0) failure = "同步环境检查临时报告失败: " + os_error();
  ::close(fd);
  if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) failure = "提交环境检查报告失败: " + os_error();
  if (failure) ::unlink(temp.c_str());
  return failure;
}

runtime::Task<int> run_runtime_self_check(app::AppState& state, std::filesystem::path report_path) {
  auto report = co_await build_report(state);
  const bool passed = report.value("ok", false);
  if (auto failure = write_runtime_self_check_report(report_path, report)) {
    logging::error("orvane::startup", "Agent runtime 检查报告写入失败",
                   {{"operation", "desktop.runtime_self_check.write"}, {"source_kind", "ioWrite"}, {"error", *failure}});
    co_return 2;
  }
  co_return passed ? 0 : 2;
}

}  // namespace orvane::startup::self_check
