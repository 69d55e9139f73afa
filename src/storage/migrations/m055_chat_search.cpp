// Migration "055": a second full-text index over the chat messages with
// SQLite's built-in "trigram" tokenizer, so runs of Chinese, Japanese or
// Korean characters (one token to "unicode61") can be searched by any part of
// three or more characters. It is filled from the messages already stored and
// kept by triggers of plain SQL, so any SQLite client can still write
// chat_messages.
#include <array>

#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

constexpr std::string_view k055 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_trigram USING fts5(
  message_id UNINDEXED,
  session_id UNINDEXED,
  role UNINDEXED,
  content,
  tokenize = 'trigram'
);
DELETE FROM chat_messages_trigram;
INSERT INTO chat_messages_trigram (message_id, session_id, role, content)
SELECT id, session_id, role, content FROM chat_messages;

CREATE TRIGGER IF NOT EXISTS chat_messages_trigram_insert
AFTER INSERT ON chat_messages
BEGIN
  INSERT INTO chat_messages_trigram (message_id, session_id, role, content)
  VALUES (new.id, new.session_id, new.role, new.content);
END;

CREATE TRIGGER IF NOT EXISTS chat_messages_trigram_update
AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
  DELETE FROM chat_messages_trigram WHERE message_id = old.id;
  INSERT INTO chat_messages_trigram (message_id, session_id, role, content)
  VALUES (new.id, new.session_id, new.role, new.content);
END;

CREATE TRIGGER IF NOT EXISTS chat_messages_trigram_delete
AFTER DELETE ON chat_messages
BEGIN
  DELETE FROM chat_messages_trigram WHERE message_id = old.id;
END;
)sql";

constexpr std::array<Migration, 1> kChatSearchMigrations{{{"055", k055}}};

}  // namespace

std::span<const Migration> migrations_055_to_055() { return kChatSearchMigrations; }

}  // namespace orvane::storage::migrations
