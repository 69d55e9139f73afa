// Migration "057": the indexes of the session list's maintenance link and of
// the history's runs, and the trigger that keeps a session's message count
// when messages go (appends count up). Databases made before it get the same
// pieces from a repair that skips a piece whose table or column is missing.
#include <array>
#include <string>

#include "storage/migrations.hpp"
#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

constexpr std::array<LookupPiece, 3> kPieces{{
    // The maintenance link's every equality in the index: with the owner
    // bound, an index on the workflow alone loses to the owner's index,
    // and each listed row then scans all of the owner's sessions.
    {"chat_sessions", "workflow_id",
     "DROP INDEX IF EXISTS idx_chat_sessions_workflow_updated;\n"
     "CREATE INDEX IF NOT EXISTS idx_chat_sessions_workflow_owner_status_updated\n"
     "  ON chat_sessions(workflow_id, owner_user_id, status, updated_at)"},
    {"agent_runs", "assistant_message_id",
     "CREATE INDEX IF NOT EXISTS idx_agent_runs_assistant_message ON agent_runs(assistant_message_id)"},
    {"chat_sessions", "message_count",
     "CREATE TRIGGER IF NOT EXISTS chat_messages_count_delete AFTER DELETE ON chat_messages BEGIN\n"
     "  UPDATE chat_sessions SET message_count = message_count - 1 WHERE id = OLD.session_id;\n"
     "END"},
}};

}  // namespace

std::span<const LookupPiece> lookup_schema() { return kPieces; }

std::span<const Migration> migrations_057_to_057() {
  static const std::string script = [] {
    std::string all;
    for (const auto& piece : kPieces) all += std::string(piece.sql) + ";\n";
    return all;
  }();
  static const std::array<Migration, 1> list{{{"057", script}}};
  return list;
}

}  // namespace orvane::storage::migrations
