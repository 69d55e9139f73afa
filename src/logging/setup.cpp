/*
 * Builds the filter and the three layers and installs them as the process-wide stack; the start-up
 * messages come last, because events logged before the install are dropped.
 */
#include "logging/setup.hpp"

#include <cstdlib>

#include "bug_report/reporter.hpp"
#include "diagnostics_log.hpp"
#include "logging/logger.hpp"

namespace orvane::logging {

void install_logging(std::shared_ptr<bug_report::BugReporter> reporter) {
  const char* directives = std::getenv(kFilterEnv.data());
  // An unset variable becomes empty text, which parses to nothing and so takes the fallback.
  Filter filter = Filter::parse_or_default(directives ? directives : "", Level::Info);
  auto [diagnostics, log_path] = diagnostics_log::persistent_diagnostics_layer();
  (void)log_path;
  install(std::move(filter), {std::make_shared<ConsoleLayer>(ConsoleLayer::colour_from_env()), std::move(diagnostics),
                              std::make_shared<bug_report::BugReportLayer>(std::move(reporter))});
  info("orvane", "诊断日志已启用", {{"operation", "desktop.startup.diagnostics"}});
  info("orvane", "Orvane desktop 启动");
}

}  // namespace orvane::logging
