// The memory tools as the agent reaches them: "tool.list" and "tool.call" on
// a real control server bound to one chat session, over the real registry
// backend, answer from that session's scope.
#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "memory/core.hpp"
#include "memory/tools.hpp"
#include "storage/engine.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
namespace st = orvane::storage::testing;

// Builds the chain a call travels: memory core, registry with the memory tools, a backend tied to
// the session "bound", and the control server. Two sessions are stored so that a result from the
// wrong scope would show.
class MemoryToolControlTest : public ControlServerStorageTest {
 protected:
  void SetUp() override {
    ControlServerStorageTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // code below would go on with storage that may not be set.
    if (HasFatalFailure()) return;
    auto core = std::make_shared<orvane::memory::MemoryCore>(storage->pool(), storage->writer());
    ASSERT_TRUE(run(orvane::memory::register_memory_tools(registry, core)).has_value());
    st::exec(storage->db_path(),
             "INSERT INTO chat_sessions (id, title) VALUES ('bound', 'mine'), ('else', 'theirs');"
             "INSERT INTO chat_messages (id, session_id, role, content) VALUES"
             " ('m1', 'bound', 'user', 'deploy the service'), ('m2', 'else', 'user', 'deploy elsewhere')");
    // Both messages contain "deploy". Moving "else" to another memory profile puts it outside the
    // scope of "bound", so a search from there must not find m2.
    st::exec(storage->db_path(), "UPDATE chat_sessions SET memory_profile_id = 'other' WHERE id = 'else'");
    // The session is fixed here, when the backend is built. The client's requests name no session,
    // so they cannot choose another scope.
    auto backend = orvane::agent_runtime::adapters::RegistryToolControl::for_session(
        registry, {}, {}, "bound", orvane::chat::ChatPermissionMode::AutoReview, storage->writer());
    auto started = try_start(config("memory"), {backend, credentials, trust});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // The server is moved into the fixture, since the local result would otherwise end it when
    // SetUp returns.
    servers.push_back(std::move(*started));
  }

  std::shared_ptr<orvane::tools::registry::DefaultToolRegistry> registry =
      orvane::tools::registry::DefaultToolRegistry::create();
};

TEST_F(MemoryToolControlTest, TheBoundSessionIsTheScopeOfEveryCall) {
  auto client = connect();
  auto listed = client.request("tool.list");
  Json search;
  std::map<std::string, bool> approval;
  for (const auto& tool : listed["result"]["tools"]) {
    approval[tool["name"].get<std::string>()] = tool.value("requiresApproval", false);
    // The whole listing entry is kept because the call has to send back its capabilityId and
    // schemaHash.
    if (tool["name"] == "session_search") search = tool;
  }
  // The maps are compared as a whole, so an additional or missing tool fails the test as well as a
  // wrong approval flag.
  EXPECT_EQ(approval, (std::map<std::string, bool>{{"memory", true}, {"session_search", false}})) << listed.dump();
  ASSERT_TRUE(search.is_object()) << listed.dump();

  // The call is made without approval, which is enough because session_search was listed as not
  // requiring it.
  auto answer = client.request("tool.call", Json{{"name", "session_search"},
                                                 {"callId", "c1"},
                                                 {"capabilityId", search["capabilityId"]},
                                                 {"schemaHash", search["schemaHash"]},
                                                 {"approvalGranted", false},
                                                 {"arguments", {{"query", "deploy"}}}});
  // The outer result belongs to the control reply and the inner one to the tool. The hits are JSON
  // text inside the tool's first content item, so they need a second parse.
  const auto& result = answer["result"]["result"];
  ASSERT_TRUE(result.is_object()) << answer.dump();
  ASSERT_EQ(result["isError"], false) << answer.dump();
  auto hits = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["messageId"], "m1");
  EXPECT_EQ(hits[0]["sessionTitle"], "mine");
}

}  // namespace
