// The user-node tests' fixture: the real dispatcher over a real database file,
// helpers to build manifests, save, confirm and enable nodes, and direct SQL
// to read what the commands wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/storage_dispatch.hpp"

namespace orvane::testing {

class UserNodeTest : public StorageDispatchTest {
 protected:
  // The error text of a call that must fail with a plain text.
  std::string error_of(const std::string& command, ipc::Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }
  // The answer of a call that must succeed, as page JSON.
  ipc::Json ok_of(const std::string& command, ipc::Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return ipc::Json::parse(answer.value.dump());
  }

  static ipc::Json manifest(const std::string& id, const std::string& kind, const std::string& source) {
    return {{"id", id},
            {"name", "node " + id},
            {"version", "0.1.0"},
            {"kind", kind},
            {"source", source},
            {"inputs_schema", ipc::Json::object()},
            {"outputs_schema", ipc::Json::object()},
            {"description", "算一下"},
            {"generated_by", "model-x 2026-01-01T00:00:00Z"},
            {"confirmed_by_user", true},
            {"enabled", true},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"}};
  }
  static std::string dsl(const std::string& conditions, const std::string& action = "{ hit = true }") {
    return "[[rules]]\nid = \"r1\"\nname = \"rule\"\nmatch_conditions = " + conditions + "\naction_payload = " + action +
           "\n";
  }

  // Saved, confirmed and enabled.
  void ready(const ipc::Json& node) {
    ok_of("save_user_node", {{"manifest", node}});
    std::string id = node["id"];
    ok_of("confirm_user_node", {{"nodeId", id}});
    ok_of("set_user_node_enabled", {{"nodeId", id}, {"enabled", true}});
  }
  // Ready without the lifecycle commands.
  void ready_direct(const ipc::Json& node) {
    ok_of("save_user_node", {{"manifest", node}});
    sql("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1 WHERE id = '" + node["id"].get<std::string>() + "'");
  }
  ipc::Json run(const std::string& id, ipc::Json input) {
    return ok_of("execute_user_node", {{"nodeId", id}, {"input", std::move(input)}});
  }

};

}  // namespace orvane::testing
