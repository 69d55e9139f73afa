/*
 * Sets the logging environment variables, calls install_logging and reads back what reached the
 * JSON log file and the bug reporter. The variables must be set before that call, because it takes
 * the directory and the filter from them. Both the logger and the environment belong to the whole
 * process, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bug_report/reporter.hpp"
#include "logging/logger.hpp"
#include "logging/setup.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace logging = orvane::logging;
using nlohmann::json;

namespace {

class InstallLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVANE_DIAGNOSTIC_LOG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Replaces the installed logger while the temporary directory still exists; the fixture's
    // members are destroyed only after TearDown.
    logging::install(logging::Filter::parse_or_default("info"), {});
    ::unsetenv("ORVANE_DIAGNOSTIC_LOG_DIR");
    ::unsetenv("ORVANE_LOG");
  }

  // json::parse throws on a malformed line, so reading the file also checks that each line is
  // complete JSON.
  std::vector<json> log_lines() const {
    std::vector<json> lines;
    std::ifstream in(dir_ / "orvane-diagnostics.log");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  orvane::testing::TempDir tmp_;
  // Initialised from tmp_, which must therefore be declared first.
  const fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(InstallLoggingTest, StartupEventsReachTheFileAndTheReporter) {
  ::setenv("ORVANE_LOG", "not a level", 1);  // unparsable: "info"
  auto reporter = orvane::bug_report::BugReporter::create("0.5.1-rc.18");
  logging::install_logging(reporter);
  logging::debug("orvane::x", "hidden at info");
  logging::warn("orvane::x", "token=abc");

  auto lines = log_lines();
  // Two startup events come from install_logging itself, and the warning is the third line. The
  // debug event is missing because the unparsable level fell back to "info".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["message"], "message=诊断日志已启用 operation=desktop.startup.diagnostics");
  EXPECT_EQ(lines[0]["target"], "orvane");
  EXPECT_EQ(lines[1]["message"], "message=Orvane desktop 启动");
  EXPECT_EQ(lines[2]["message"], "message=token=[REDACTED]");

  auto logs = reporter->snapshot().logs;
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].fields["operation"], "desktop.startup.diagnostics");
  EXPECT_EQ(logs[2].level, "WARN");
}

TEST_F(InstallLoggingTest, FilterDirectivesComeFromTheEnvironment) {
  ::setenv("ORVANE_LOG", "warn,orvane::chat=debug", 1);
  logging::install_logging(orvane::bug_report::BugReporter::create("1"));
  logging::debug("orvane::chat", "kept");
  logging::info("orvane::storage", "dropped");
  auto lines = log_lines();
  // The startup events are dropped too: only orvane::chat is opened to debug, and everything else
  // needs at least a warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "DEBUG");
}
