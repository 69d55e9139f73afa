// Every command that takes a path from the page, through the real binary and
// its WebSocket: a relative path, and one with a NUL (which the system would
// cut short and so act on another file), are refused as arguments before
// anything is read or written.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::BinaryRun;
using orvane::testing::ShellSocket;

TEST(PagePathsTest, RelativeAndNulPathsAreRefusedByEveryCommandThatTakesOne) {
  const fs::path dir = orvane::testing::unique_temp_dir("page-paths");
  BinaryRun app(dir, {}, orvane::testing::headless_env(dir));
  const auto url = orvane::testing::shell_url(app);
  ASSERT_TRUE(url) << app.err();
  ShellSocket page(*url, url->token, url->origin());
  ASSERT_TRUE(page.connected);
  int id = 0;
  // Start-up places the services a moment after the socket opens; a command waits for them.
  ASSERT_EQ(page.invoke(++id, "chat_list_sessions")["kind"], "resolve");

  const std::string cut = (dir / "cut").string();
  // Each command with the arguments it needs, `%` standing where the path goes.
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"memory_v2_create_backup", {{"path", "%"}}},
      {"memory_v2_restore_backup", {{"path", "%"}}},
      {"memory_v2_export_hermes", {{"path", "%"}}},
      {"memory_v2_import_hermes", {{"path", "%"}}},
      {"project_context_add_project", {{"path", "%"}}},
      {"skill_import_from_path", {{"sourcePath", "%"}}},
      {"help_think_add_file", {{"sessionId", "s1"}, {"path", "%"}}},
      {"workflow_run_on_files", {{"workflowId", "w1"}, {"folderPath", "%"}}},
      {"open_local_path", {{"path", "%"}}},
      {"open_local_reference", {{"path", "%"}, {"line", 1}}},
      {"document_convert", {{"request", {{"path", "%"}}}}},
  };
  const std::pair<const char*, std::string> paths[] = {{"relative", "relative-target"},
                                                       {"with a NUL", cut + std::string(1, '\0') + "tail"}};
  for (const auto& [label, path] : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + label);
      json args = c.args;
      for (auto& [key, value] : args.items()) {
        if (value == "%") value = path;
        if (value.is_object() && value.value("path", "") == "%") value["path"] = path;
      }
      auto answer = page.invoke(++id, c.command, args);
      EXPECT_EQ(answer["kind"], "reject") << answer.dump();
      EXPECT_EQ(answer["value"]["code"], "OVX-FILE-4003") << answer.dump();
    }
    // A list of attachments answers each path; these two are unreadable.
    auto preflight = page.invoke(++id, "chat_preflight_attachments", {{"paths", {path}}});
    ASSERT_EQ(preflight["kind"], "resolve") << preflight.dump();
    EXPECT_EQ(preflight["value"][0]["errorCode"], "unreadable");
  }
  EXPECT_FALSE(fs::exists(cut)) << "a path cut at its NUL was written";
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/cwd");
  EXPECT_FALSE(fs::exists(cwd / "relative-target")) << "a relative path landed in the working folder";
  EXPECT_EQ(page.invoke(++id, "get_app_info")["kind"], "resolve");
  app.kill();
  fs::remove_all(dir);
}

}  // namespace
