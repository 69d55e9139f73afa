// The project tests' fixture: the chat fixture (dispatcher, settings and
// storage on a real database) with a path gate placed, folders to add as
// projects, and the data directory's "workspaces".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/chat_test_support.hpp"
#include "project_context/project_context_manager.hpp"

namespace orvane::testing {

class ProjectTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    harness.state.manage<project_context::ProjectContextManager>(gate);
  }

  // A folder under a temporary directory of its own (canonical).
  std::filesystem::path folder(const std::string& name) {
    auto path = std::filesystem::canonical(folders.path()) / name;
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path workspaces() const { return engine->data_dir() / "workspaces"; }

  ipc::Json ok_json(const ipc::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return page_json(answer);
  }
  // The rejection text of a command that answers plain messages.
  std::string refusal(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  ipc::Json add(const std::filesystem::path& path) {
    return ok_json(call("project_context_add_project", {{"path", path.string()}}));
  }

  // A project row as another subsystem would have written it.
  void project_row(const std::string& id, const std::string& owner, const std::string& name, const std::string& root,
                   const std::string& status = "active") {
    std::string o = owner.empty() ? "NULL" : "'" + owner + "'";
    sql("INSERT INTO chat_projects (id, owner_user_id, name, root_path, status) VALUES ('" + id + "', " + o + ", '" +
        name + "', '" + root + "', '" + status + "')");
  }

  static void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::shared_ptr<project_context::ProjectContextManager> gate =
      std::make_shared<project_context::ProjectContextManager>();
  storage::testing::TempDir folders;
};

}  // namespace orvane::testing
