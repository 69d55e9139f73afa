// Migrations "031" to "045": MCP OAuth metadata, the later columns of the
// coding execution record and its subtasks, the second memory store with the
// chat full-text index and its triggers, memory profiles and review runs.
#include <array>

#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

// Holds the SQLite scripts of thirteen schema steps as string constants, pairs each with its id in
// one constant array, and hands that array out as a read-only span. Nothing is executed here.
// Later scripts build on earlier ones: 035 extends the table of 034, the trigger in 042 writes a
// column added by 040, and 044 copies the settings table of 040. Scripts that use ADD COLUMN fail
// on a second run, because SQLite has no IF NOT EXISTS for columns. The updated_at defaults fill
// in on insert only; no trigger here refreshes them, so an UPDATE must set the column itself.
constexpr std::string_view k031 = R"sql(
CREATE TABLE IF NOT EXISTS mcp_oauth_credentials (
  plugin_id TEXT PRIMARY KEY,
  authorization_server_url TEXT NOT NULL,
  client_id TEXT NOT NULL DEFAULT '',
  granted_scopes_json TEXT NOT NULL DEFAULT '[]',
  has_client_secret INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  credential_id TEXT NOT NULL,
  token_received_at INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, so existing executions all
// become 'full_access', and so does a later insert that omits the mode. The two message ids stay
// NULL on old rows and carry no foreign key, so deleting a message does not touch them.
constexpr std::string_view k032 = R"sql(
ALTER TABLE tarnex_executions ADD COLUMN permission_mode TEXT NOT NULL DEFAULT 'full_access';
ALTER TABLE tarnex_executions ADD COLUMN client_assistant_message_id TEXT;
ALTER TABLE tarnex_executions ADD COLUMN client_user_message_id TEXT;
)sql";

// A subtask goes away with its root execution or its chat session, but outlives its project, which
// is merely cleared to NULL. These actions run only on connections with foreign key enforcement
// on. mode, execution_mode and status have no CHECK, so the writer must keep their values
// consistent. An insert that omits the limits gets depth 1, 8 rounds, 180 seconds and no nested
// subtasks.
constexpr std::string_view k034 = R"sql(
CREATE TABLE IF NOT EXISTS tarnex_subtasks (
  id TEXT PRIMARY KEY,
  root_execution_id TEXT NOT NULL REFERENCES tarnex_executions(id) ON DELETE CASCADE,
  project_id TEXT REFERENCES chat_projects(id) ON DELETE SET NULL,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  parent_tool_call_id TEXT,
  depth INTEGER NOT NULL DEFAULT 1,
  mode TEXT NOT NULL,
  execution_mode TEXT NOT NULL,
  status TEXT NOT NULL,
  task TEXT NOT NULL,
  focus_paths TEXT,
  max_rounds INTEGER NOT NULL DEFAULT 8,
  timeout_secs INTEGER NOT NULL DEFAULT 180,
  allow_nested_subtask INTEGER NOT NULL DEFAULT 0,
  summary TEXT,
  error TEXT,
  message_count INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  started_at TEXT,
  completed_at TEXT,
  failed_at TEXT,
  cancelled_at TEXT,
  interrupted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tarnex_subtasks_root_created ON tarnex_subtasks(root_execution_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_tarnex_subtasks_status_updated ON tarnex_subtasks(status, updated_at DESC);
)sql";

// Unlike root_execution_id, this link does not own the row: deleting the resuming execution clears
// the column and keeps the subtask. It must be nullable without a default, since with foreign keys
// enforced SQLite refuses to add a REFERENCES column whose default is not NULL.
constexpr std::string_view k035 = R"sql(
ALTER TABLE tarnex_subtasks ADD COLUMN resume_execution_id TEXT REFERENCES tarnex_executions(id) ON DELETE SET NULL;
ALTER TABLE tarnex_subtasks ADD COLUMN resumed_at TEXT;
)sql";

// Existing drafts keep a NULL execution_id. The index leads with session_id, so it serves lookups
// by session alone as well as by session plus execution, but not by execution alone.
constexpr std::string_view k036 = R"sql(
ALTER TABLE inquiry_drafts ADD COLUMN execution_id TEXT;
CREATE INDEX IF NOT EXISTS idx_inquiry_drafts_execution ON inquiry_drafts(session_id, execution_id);
)sql";

// NULL means that no duration was recorded, which stays distinct from a measured 0. The update
// trigger that 040 puts on this table watches content, role and session_id only, so writing this
// column alone leaves the full-text index untouched.
constexpr std::string_view k037 = R"sql(
ALTER TABLE chat_messages ADD COLUMN reasoning_duration_ms INTEGER;
)sql";

// Old executions are backfilled with 'code_agent', while the other five columns stay NULL on them,
// so readers must treat NULL as not recorded rather than as zero turns or an empty count. Each
// index lists one profile or one policy newest first.
constexpr std::string_view k038 = R"sql(
ALTER TABLE tarnex_executions ADD COLUMN runtime_profile TEXT NOT NULL DEFAULT 'code_agent';
ALTER TABLE tarnex_executions ADD COLUMN budget_policy TEXT;
ALTER TABLE tarnex_executions ADD COLUMN route_reason TEXT;
ALTER TABLE tarnex_executions ADD COLUMN stop_reason TEXT;
ALTER TABLE tarnex_executions ADD COLUMN tool_counts TEXT;
ALTER TABLE tarnex_executions ADD COLUMN llm_turns INTEGER;
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_runtime_profile_created
  ON tarnex_executions(runtime_profile, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_budget_policy_created
  ON tarnex_executions(budget_policy, created_at DESC);
)sql";

// "040" retires the first memory store (memory_usage_events never existed in a
// listed migration; the IF EXISTS drop covers databases of earlier builds).
constexpr std::string_view k040 = R"sql(
DROP TABLE IF EXISTS memory_facts_fts;
DROP TABLE IF EXISTS memory_fact_versions;
DROP TABLE IF EXISTS memory_facts;
DROP TABLE IF EXISTS memory_profiles;
DROP TABLE IF EXISTS memory_documents;
DROP TABLE IF EXISTS memory_usage_events;
DROP TABLE IF EXISTS memory_sync_outbox;
DROP TABLE IF EXISTS memory_provider_links;
DROP TABLE IF EXISTS memory_provider_state;
DROP TABLE IF EXISTS memory_spaces;
DROP TABLE IF EXISTS agent_memories;

ALTER TABLE chat_sessions ADD COLUMN memory_profile_id TEXT NOT NULL DEFAULT 'default';
CREATE INDEX IF NOT EXISTS idx_chat_sessions_memory_authorization
  ON chat_sessions(COALESCE(owner_user_id, '__local__'), memory_profile_id, project_id, updated_at);

CREATE TABLE IF NOT EXISTS memory_v2_settings (
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  review_enabled INTEGER NOT NULL DEFAULT 1 CHECK (review_enabled IN (0, 1)),
  session_search_enabled INTEGER NOT NULL DEFAULT 1 CHECK (session_search_enabled IN (0, 1)),
  skill_learning_enabled INTEGER NOT NULL DEFAULT 1 CHECK (skill_learning_enabled IN (0, 1)),
  notification_level TEXT NOT NULL DEFAULT 'brief' CHECK (notification_level IN ('off', 'brief', 'detailed')),
  review_turn_interval INTEGER NOT NULL DEFAULT 10 CHECK (review_turn_interval BETWEEN 1 AND 100),
  user_capacity_chars INTEGER NOT NULL DEFAULT 1375 CHECK (user_capacity_chars BETWEEN 1 AND 100000),
  memory_capacity_chars INTEGER NOT NULL DEFAULT 2200 CHECK (memory_capacity_chars BETWEEN 1 AND 100000),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id)
);

CREATE TABLE IF NOT EXISTS memory_v2_entries (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  surface TEXT NOT NULL DEFAULT 'desktop',
  project_id TEXT,
  workspace_id TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('user', 'memory')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'disabled', 'rejected', 'archived', 'deleted')),
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  confidence INTEGER NOT NULL DEFAULT 80 CHECK (confidence BETWEEN 0 AND 100),
  provenance TEXT NOT NULL DEFAULT 'manual',
  source_session_id TEXT,
  source_message_id TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  scan_status TEXT NOT NULL DEFAULT 'clean' CHECK (scan_status IN ('clean', 'redacted', 'blocked')),
  scan_reasons TEXT NOT NULL DEFAULT '[]',
  approved_at TEXT,
  deleted_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(account_id, profile_id, kind, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_v2_entries_scope
  ON memory_v2_entries(profile_id, account_id, project_id, workspace_id, status, kind, updated_at);

CREATE TABLE IF NOT EXISTS memory_v2_journey (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  entry_id TEXT,
  event_type TEXT NOT NULL,
  actor TEXT NOT NULL,
  reason TEXT,
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_v2_journey_scope ON memory_v2_journey(profile_id, account_id, created_at DESC);

CREATE TABLE IF NOT EXISTS memory_v2_review_state (
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  eligible_user_turns INTEGER NOT NULL DEFAULT 0,
  tool_calls INTEGER NOT NULL DEFAULT 0,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  last_review_at TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id)
);

CREATE TABLE IF NOT EXISTS memory_v2_tombstones (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  deleted_at TEXT NOT NULL DEFAULT (datetime('now')),
  revision INTEGER NOT NULL
);

CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_fts USING fts5(
  message_id UNINDEXED,
  session_id UNINDEXED,
  role UNINDEXED,
  content,
  tokenize = 'unicode61 remove_diacritics 2'
);
INSERT INTO chat_messages_fts (message_id, session_id, role, content)
SELECT id, session_id, role, content FROM chat_messages;

CREATE TRIGGER IF NOT EXISTS chat_messages_fts_insert
AFTER INSERT ON chat_messages
BEGIN
  INSERT INTO chat_messages_fts (message_id, session_id, role, content)
  VALUES (new.id, new.session_id, new.role, new.content);
END;

CREATE TRIGGER IF NOT EXISTS chat_messages_fts_update
AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
  DELETE FROM chat_messages_fts WHERE message_id = old.id;
  INSERT INTO chat_messages_fts (message_id, session_id, role, content)
  VALUES (new.id, new.session_id, new.role, new.content);
END;

CREATE TRIGGER IF NOT EXISTS chat_messages_fts_delete
AFTER DELETE ON chat_messages
BEGIN
  DELETE FROM chat_messages_fts WHERE message_id = old.id;
END;

DELETE FROM node_config WHERE node_id IN ('__memory__', '__memory_semantic__');
)sql";

// The idempotency key is unique within an account and profile, so the same key may appear again
// under another profile. operation_hash is outside the primary key: a reused key with a different
// operation still collides, and the stored hash lets the two be told apart. lease_until is
// required in every status, including finished rows. The compact state keeps a single failure
// counter and stop flag per account and profile.
constexpr std::string_view k041 = R"sql(
CREATE TABLE IF NOT EXISTS memory_v2_tool_requests (
  idempotency_key TEXT NOT NULL,
  operation_hash TEXT NOT NULL,
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('processing', 'completed', 'failed')),
  result_ids TEXT NOT NULL DEFAULT '[]',
  lease_until TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id, idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_memory_v2_tool_requests_scope
  ON memory_v2_tool_requests(account_id, profile_id, updated_at);

CREATE TABLE IF NOT EXISTS memory_v2_compact_state (
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  stopped INTEGER NOT NULL DEFAULT 0 CHECK (stopped IN (0, 1)),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id)
);
)sql";

// An account has at most one active profile, and the two-column foreign key requires that profile
// to belong to the same account. RESTRICT blocks deleting a profile while it is active. The
// trigger overwrites whatever memory_profile_id the insert gave: a session with a NULL owner looks
// up '__local__', takes 'work' if that is the active profile, and 'default' if there is no row. It
// fires on insert only, so switching profiles later leaves existing sessions as they were.
constexpr std::string_view k042 = R"sql(
CREATE TABLE IF NOT EXISTS memory_v2_profiles (
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id)
);

CREATE TABLE IF NOT EXISTS memory_v2_active_profiles (
  account_id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (account_id, profile_id) REFERENCES memory_v2_profiles(account_id, profile_id) ON DELETE RESTRICT
);

CREATE TRIGGER IF NOT EXISTS chat_sessions_bind_active_memory_profile
AFTER INSERT ON chat_sessions
BEGIN
  UPDATE chat_sessions
  SET memory_profile_id = COALESCE(
    (SELECT a.profile_id FROM memory_v2_active_profiles a
     WHERE a.account_id = COALESCE(NEW.owner_user_id, '__local__')),
    'default')
  WHERE id = NEW.id;
END;
)sql";

// Only 'completed' and 'failed' are accepted, so a row can be written only once the outcome is
// known. session_id has no foreign key, which lets the record outlast its session. total_tokens is
// stored as given and is not checked against the prompt and completion counts. notification_level
// has no default here, so each insert must name it.
constexpr std::string_view k043 = R"sql(
CREATE TABLE IF NOT EXISTS memory_v2_review_runs (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  session_id TEXT,
  trigger_kind TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('completed', 'failed')),
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  candidate_count INTEGER NOT NULL DEFAULT 0,
  approved_count INTEGER NOT NULL DEFAULT 0,
  rejected_count INTEGER NOT NULL DEFAULT 0,
  duplicate_count INTEGER NOT NULL DEFAULT 0,
  interception_count INTEGER NOT NULL DEFAULT 0,
  notification_level TEXT NOT NULL CHECK (notification_level IN ('off', 'brief', 'detailed')),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_v2_review_runs_scope
  ON memory_v2_review_runs(account_id, profile_id, created_at DESC);
)sql";

// Rebuilds the settings table with exactly the eleven columns listed; any other column of the old
// table is left behind. The rows must be copied before the DROP, and the rename must come last
// because the name is taken until then. The copy applies the CHECKs again, so a row with a
// review_turn_interval of 0 would make the step fail. updated_at is copied explicitly, otherwise
// it would be reset to the time of the migration.
constexpr std::string_view k044 = R"sql(
DROP TABLE IF EXISTS memory_v2_provider;

CREATE TABLE memory_v2_settings_local_only (
  account_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  review_enabled INTEGER NOT NULL DEFAULT 1 CHECK (review_enabled IN (0, 1)),
  session_search_enabled INTEGER NOT NULL DEFAULT 1 CHECK (session_search_enabled IN (0, 1)),
  skill_learning_enabled INTEGER NOT NULL DEFAULT 1 CHECK (skill_learning_enabled IN (0, 1)),
  notification_level TEXT NOT NULL DEFAULT 'brief' CHECK (notification_level IN ('off', 'brief', 'detailed')),
  review_turn_interval INTEGER NOT NULL DEFAULT 10 CHECK (review_turn_interval BETWEEN 1 AND 100),
  user_capacity_chars INTEGER NOT NULL DEFAULT 1375 CHECK (user_capacity_chars BETWEEN 1 AND 100000),
  memory_capacity_chars INTEGER NOT NULL DEFAULT 2200 CHECK (memory_capacity_chars BETWEEN 1 AND 100000),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (account_id, profile_id)
);
INSERT INTO memory_v2_settings_local_only (
  account_id, profile_id, enabled, review_enabled, session_search_enabled, skill_learning_enabled,
  notification_level, review_turn_interval, user_capacity_chars, memory_capacity_chars, updated_at
)
SELECT account_id, profile_id, enabled, review_enabled, session_search_enabled, skill_learning_enabled,
       notification_level, review_turn_interval, user_capacity_chars, memory_capacity_chars, updated_at
FROM memory_v2_settings;
DROP TABLE memory_v2_settings;
ALTER TABLE memory_v2_settings_local_only RENAME TO memory_v2_settings;
)sql";

// The root and origin ids need the UPDATEs because a column default cannot refer to the row's own
// id. An old execution 'a' ends with root 'a', origin 'a', no parent and sequence 0. Since old
// rows all share sequence 0, created_at and then id decide their order in the root index. Deleting
// a root or parent clears the link in its descendants instead of deleting them.
constexpr std::string_view k045 = R"sql(
ALTER TABLE tarnex_executions ADD COLUMN root_execution_id TEXT REFERENCES tarnex_executions(id) ON DELETE SET NULL;
ALTER TABLE tarnex_executions ADD COLUMN parent_execution_id TEXT REFERENCES tarnex_executions(id) ON DELETE SET NULL;
ALTER TABLE tarnex_executions ADD COLUMN execution_scope TEXT NOT NULL DEFAULT 'tarnex';
ALTER TABLE tarnex_executions ADD COLUMN execution_sequence INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tarnex_executions ADD COLUMN origin_kind TEXT NOT NULL DEFAULT 'tarnex';
ALTER TABLE tarnex_executions ADD COLUMN origin_id TEXT;
UPDATE tarnex_executions SET root_execution_id = id WHERE root_execution_id IS NULL;
UPDATE tarnex_executions SET origin_id = id WHERE origin_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_root_sequence
  ON tarnex_executions(root_execution_id, execution_sequence, created_at, id);
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_parent_created
  ON tarnex_executions(parent_execution_id, created_at, id);
)sql";

// The ids skip 033 and 039, so a position in the array must not be derived from an id. Keep the
// entries in this order, because later scripts alter tables created by earlier ones. The bound is
// written out: adding a step without raising 13 does not compile.
constexpr std::array<Migration, 13> kMemoryMigrations{{
    {"031", k031}, {"032", k032}, {"034", k034}, {"035", k035}, {"036", k036}, {"037", k037}, {"038", k038},
    {"040", k040}, {"041", k041}, {"042", k042}, {"043", k043}, {"044", k044}, {"045", k045},
}};

}  // namespace

// The array has static storage, so the span stays valid for the whole run and the caller neither
// copies nor frees anything.
std::span<const Migration> migrations_031_to_045() { return kMemoryMigrations; }

}  // namespace orvane::storage::migrations
