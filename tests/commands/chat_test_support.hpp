// The chat tests' fixture: the account fixture (dispatcher, settings on a real
// database, fake cloud) with the storage engine placed, plus direct SQL to
// seed rows the way the other subsystems would write them.
#pragma once

#include <string>

#include "commands/auth_test_support.hpp"

namespace orvane::testing {

class ChatTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    harness.state.manage<storage::StorageEngine>(engine);
  }

  void sql(const std::string& text) { storage::testing::exec(engine->db_path(), text); }
  std::string scalar(const std::string& text) { return storage::testing::scalar(engine->db_path(), text); }
  std::vector<std::string> column(const std::string& text) { return storage::testing::column(engine->db_path(), text); }

  // A session row; owner "" stores NULL; `updated_at` is an SQL expression.
  void session(const std::string& id, const std::string& owner, const std::string& updated_at = "'2026-01-01 00:00:00'",
               const std::string& status = "active") {
    std::string o = owner.empty() ? "NULL" : "'" + owner + "'";
    sql("INSERT INTO chat_sessions (id, owner_user_id, title, status, created_at, updated_at, adapter_kind) VALUES ('" +
        id + "', " + o + ", 't-" + id + "', '" + status + "', " + updated_at + ", " + updated_at + ", 'agent')");
  }
  void message(const std::string& id, const std::string& session_id, const std::string& role,
               const std::string& content, const std::string& created_at = "2026-01-01 00:00:00") {
    sql("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('" + id + "', '" + session_id +
        "', '" + role + "', '" + content + "', '" + created_at + "')");
  }

  void sign_in_as(const std::string& user) {
    edit([&](auto& s) { s.user_id = user; });
  }
  void sign_out() {
    edit([](auto& s) { s.user_id.reset(); });
  }

  ipc::Json page_json(const ipc::Answer& answer) { return ipc::Json::parse(answer.value.dump()); }
  std::vector<std::string> listed_ids(const std::string& command) {
    auto answer = call(command);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    std::vector<std::string> ids;
    for (const auto& s : page_json(answer)) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
};

}  // namespace orvane::testing
