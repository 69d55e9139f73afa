// The memory tool tests' fixture: the memory store's real database and core,
// the real tool registry with `memory` and `session_search` registered, chat
// sessions seeded as the chat store keeps them, and calls through the
// registry with a runtime context naming the calling session.
#pragma once

#include <optional>
#include <string>

#include "memory/memory_test_support.hpp"
#include "memory/tools.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::testing {

class MemoryToolTest : public MemoryStoreTest {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    MemoryStoreTest::SetUp();
    registry = tools::registry::DefaultToolRegistry::create();
    auto registered = run(memory::register_memory_tools(registry, core));
    ASSERT_TRUE(registered.has_value()) << registered.error().display();
  }

  struct Session {
    std::string id;
    std::string project = "";          // "" stores NULL
    std::optional<std::string> owner = std::nullopt;  // NULL for the local user
    std::string profile = "default";
    std::string adapter = "orvane";
  };
  void session(const Session& s) {
    auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    if (!s.project.empty())
      sql("INSERT OR IGNORE INTO chat_projects (id, name, root_path) VALUES ('" + s.project + "', 'p', '/tmp/" +
          s.project + "')");
    sql("INSERT INTO chat_sessions (id, title, owner_user_id, project_id, adapter_kind) VALUES ('" + s.id +
        "', 'title " + s.id + "', " + text(s.owner) + ", " +
        (s.project.empty() ? std::string("NULL") : "'" + s.project + "'") + ", '" + s.adapter + "')");
    // The chat store binds a new session to the account's active profile.
    sql("UPDATE chat_sessions SET memory_profile_id = '" + s.profile + "' WHERE id = '" + s.id + "'");
  }

  // A call from `session`, or through plain execution when there is none.
  tools::ToolResult call(const std::string& tool, Json arguments, std::optional<std::string> from) {
    auto result = [&] {
      if (!from) return run(registry->execute(tool, "call", std::move(arguments)));
      tools::ToolRuntimeContext context;
      context.session_id = *from;
      return run(registry->execute_with_runtime_context(tool, "call", std::move(arguments), std::move(context)));
    }();
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result.value_or(tools::ToolResult{});
  }
  // The failure text of a call that must fail.
  std::string refusal(const std::string& tool, Json arguments, std::optional<std::string> from) {
    auto result = call(tool, std::move(arguments), std::move(from));
    EXPECT_FALSE(result.success) << result.output.dump();
    return result.error.value_or("");
  }
  // The output of a call that must succeed.
  Json output(const std::string& tool, Json arguments, std::optional<std::string> from) {
    auto result = call(tool, std::move(arguments), std::move(from));
    EXPECT_TRUE(result.success) << result.error.value_or("");
    return result.output;
  }

  std::shared_ptr<tools::registry::DefaultToolRegistry> registry;
};

}  // namespace orvane::testing
