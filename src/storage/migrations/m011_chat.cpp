// Migrations "011" to "028": the first memory store and social channels (both
// retired later, so their tables carry only what the later scripts touch),
// goals, ratings, chat back-fills, the MCP market tables, projects, the coding
// execution record, and the end of the old workflow run tables.
#include <array>

#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

// fact_id is UNINDEXED, so the full-text table stores it to lead back to the fact, but a MATCH
// searches content alone. That table holds its own copy of the text, and no trigger is made here
// to fill it from memory_facts. Creating it needs an SQLite built with FTS5; without it the whole
// migration fails.
constexpr std::string_view k011 = R"sql(
CREATE TABLE IF NOT EXISTS memory_spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS memory_documents (
  id TEXT PRIMARY KEY,
  space_id TEXT NOT NULL,
  title TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_documents_space ON memory_documents(space_id);
CREATE TABLE IF NOT EXISTS memory_facts (
  id TEXT PRIMARY KEY,
  space_id TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_facts_space ON memory_facts(space_id, updated_at);
CREATE TABLE IF NOT EXISTS memory_fact_versions (
  id TEXT PRIMARY KEY,
  fact_id TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_fact_versions_fact ON memory_fact_versions(fact_id, created_at);
CREATE TABLE IF NOT EXISTS memory_profiles (
  id TEXT PRIMARY KEY,
  space_id TEXT NOT NULL,
  profile_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_profiles_space ON memory_profiles(space_id);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_facts_fts USING fts5(fact_id UNINDEXED, content);
)sql";

// The partial index covers only rows whose status is 'active', which all have the same key, so the
// table can hold one active goal at most. To switch goals, the old one has to leave 'active'
// before the new one enters it, even within a transaction. The default times look like
// 2024-01-31T09:05:00.000Z; do not compare them as text with datetime('now') values, because 'T'
// sorts after a space.
constexpr std::string_view k012 = R"sql(
CREATE TABLE IF NOT EXISTS agent_goals (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'blocked', 'cancelled')),
  success_criteria TEXT NOT NULL,
  plan_steps TEXT NOT NULL,
  current_step_index INTEGER NOT NULL DEFAULT 0 CHECK (current_step_index >= 0),
  blocked_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  completed_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_goals_single_active ON agent_goals(status) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_agent_goals_updated_at ON agent_goals(updated_at);
)sql";

// With message_id as the primary key a message has one rating, so a change of mind is an update
// and not a second row. Withdrawing a rating means deleting the row, since rating takes neither
// NULL nor a third value.
constexpr std::string_view k013 = R"sql(
CREATE TABLE IF NOT EXISTS chat_message_feedback (
  message_id TEXT PRIMARY KEY REFERENCES chat_messages(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  rating TEXT NOT NULL CHECK (rating IN ('up', 'down')),
  surface TEXT NOT NULL DEFAULT 'desktop',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_message_feedback_session ON chat_message_feedback(session_id, updated_at);
)sql";

// Sets right the zero counts left by "002". WHERE EXISTS is essential: for a session without
// messages MAX yields NULL, which updated_at refuses, and the whole migration would fail. A
// session with three messages, the last at 10:05, ends with a count of 3 and both times at 10:05.
constexpr std::string_view k014 = R"sql(
UPDATE chat_sessions
SET message_count = (SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = chat_sessions.id),
    last_active_at = (SELECT MAX(m.created_at) FROM chat_messages m WHERE m.session_id = chat_sessions.id),
    updated_at = (SELECT MAX(m.created_at) FROM chat_messages m WHERE m.session_id = chat_sessions.id)
WHERE EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = chat_sessions.id);
)sql";

// Only assistant messages with neither text nor blocks are rewritten; a reply whose content lives
// in content_blocks keeps its blank text. SQLite's trim strips spaces only, so a content of just a
// line break does not match.
constexpr std::string_view k015 = R"sql(
UPDATE chat_messages
SET content = 'Error: LLM 返回空回复（旧版本产生的空回复，未保存有效回答。）'
WHERE role = 'assistant'
  AND trim(content) = ''
  AND (content_blocks IS NULL OR trim(content_blocks) = '');
)sql";

// The JSON columns default to an empty array or object, so a row inserted without them still
// parses. transport, approval_policy and risk_level have no default, which forces each INSERT to
// choose them. Events refer to a plugin without a foreign key and may have no plugin at all, so
// they outlast its configuration.
constexpr std::string_view k016 = R"sql(
CREATE TABLE IF NOT EXISTS mcp_plugin_configs (
  plugin_id TEXT PRIMARY KEY,
  server_name TEXT NOT NULL,
  display_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'knowledge',
  provider TEXT NOT NULL DEFAULT 'unknown',
  official_status TEXT NOT NULL DEFAULT 'unknown',
  auth_type TEXT NOT NULL DEFAULT 'manual',
  permissions_json TEXT NOT NULL DEFAULT '[]',
  source_urls_json TEXT NOT NULL DEFAULT '[]',
  install_notes TEXT NOT NULL DEFAULT '',
  transport TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  env_credential_refs TEXT NOT NULL DEFAULT '{}',
  non_secret_inputs_json TEXT NOT NULL DEFAULT '{}',
  approval_policy TEXT NOT NULL,
  risk_level TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  auto_connect INTEGER NOT NULL DEFAULT 0,
  tool_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  enabled_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_configs_status ON mcp_plugin_configs(status);

CREATE TABLE IF NOT EXISTS mcp_plugin_events (
  id TEXT PRIMARY KEY,
  plugin_id TEXT,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_events_created_at ON mcp_plugin_events(created_at);
)sql";

// The first two columns fill existing sessions with their defaults, so thinking_type is 'enabled'
// everywhere when the UPDATE runs and every existing session gets 'high'. Sessions inserted later
// get NULL in reasoning_effort unless the INSERT sets it.
constexpr std::string_view k017 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN llm_model TEXT NOT NULL DEFAULT 'deepseek-v4-flash';
ALTER TABLE chat_sessions ADD COLUMN thinking_type TEXT NOT NULL DEFAULT 'enabled';
ALTER TABLE chat_sessions ADD COLUMN reasoning_effort TEXT;
UPDATE chat_sessions SET reasoning_effort = 'high'
WHERE thinking_type = 'enabled' AND reasoning_effort IS NULL;
)sql";

// The provider is the primary key of memory_provider_state, so each provider has one state row.
// The index on the links is not unique and allows the same local_id to be linked more than once.
constexpr std::string_view k018 = R"sql(
CREATE TABLE IF NOT EXISTS memory_provider_links (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  local_id TEXT NOT NULL,
  remote_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_provider_links_local ON memory_provider_links(provider, local_id);
CREATE TABLE IF NOT EXISTS memory_sync_outbox (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_memory_sync_outbox_status ON memory_sync_outbox(status, created_at);
CREATE TABLE IF NOT EXISTS memory_provider_state (
  provider TEXT PRIMARY KEY,
  state_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Existing messages become 'normal' with NULL metadata. message_kind has no CHECK, so the database
// accepts any new kind without a migration.
constexpr std::string_view k019 = R"sql(
ALTER TABLE chat_messages ADD COLUMN message_kind TEXT NOT NULL DEFAULT 'normal';
ALTER TABLE chat_messages ADD COLUMN metadata TEXT;
)sql";

// The primary key allows one draft per session, so saving again has to update or replace the row.
// session_id has no REFERENCES: deleting a session leaves its draft behind unless the same code
// deletes that too.
constexpr std::string_view k020 = R"sql(
CREATE TABLE IF NOT EXISTS inquiry_drafts (
  session_id TEXT PRIMARY KEY,
  request_json TEXT NOT NULL,
  answers_json TEXT NOT NULL,
  current_index INTEGER NOT NULL DEFAULT 0,
  collapsed INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_inquiry_drafts_updated ON inquiry_drafts(updated_at);
)sql";

// Sessions from before this step have a NULL owner, which owner_user_id = ? never matches; finding
// them takes IS NULL. The index serves a fixed owner and status and returns the sessions sorted by
// updated_at.
constexpr std::string_view k021 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN owner_user_id TEXT;
CREATE INDEX IF NOT EXISTS idx_chat_sessions_owner_status_updated ON chat_sessions(owner_user_id, status, updated_at);
)sql";

// The sentinel of ownerless projects is a string literal: in double quotes
// SQLite would first look for a column of that name.
constexpr std::string_view k022 = R"sql(
CREATE TABLE IF NOT EXISTS chat_projects (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_opened_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_projects_owner_root_path
  ON chat_projects(COALESCE(owner_user_id, '__legacy__'), root_path);
CREATE INDEX IF NOT EXISTS idx_chat_projects_owner_status_updated ON chat_projects(owner_user_id, status, updated_at);

ALTER TABLE chat_sessions ADD COLUMN project_id TEXT REFERENCES chat_projects(id) ON DELETE SET NULL;
ALTER TABLE chat_sessions ADD COLUMN adapter_kind TEXT NOT NULL DEFAULT 'orvane';
ALTER TABLE chat_sessions ADD COLUMN adapter_session_id TEXT;
CREATE INDEX IF NOT EXISTS idx_chat_sessions_project_status_updated
  ON chat_sessions(owner_user_id, project_id, status, updated_at);
)sql";

// The partial unique index permits one active execution per project: while one is 'running' or
// 'cancel_requested', inserting another as 'starting' fails, and moving the first to a status
// outside the list frees the place. A new status that counts as active has to be added to that
// list. Deleting the project or session deletes its executions, whereas deleting a message only
// clears the link, which is why both message columns allow NULL.
constexpr std::string_view k023 = R"sql(
CREATE TABLE IF NOT EXISTS tarnex_executions (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT,
  project_id TEXT NOT NULL REFERENCES chat_projects(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  user_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
  assistant_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
  status TEXT NOT NULL,
  working_dir TEXT NOT NULL,
  prompt_sha256 TEXT NOT NULL,
  prompt_chars INTEGER NOT NULL DEFAULT 0,
  output_summary TEXT,
  stderr_tail TEXT,
  exit_code INTEGER,
  duration_ms INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  started_at TEXT,
  cancel_requested_at TEXT,
  completed_at TEXT,
  cancelled_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_project_created ON tarnex_executions(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tarnex_executions_session_created ON tarnex_executions(session_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tarnex_executions_project_active ON tarnex_executions(project_id)
  WHERE status IN ('starting', 'running', 'cancel_requested');
)sql";

// The first social-channel tables, retired by "051", which counts the rows of
// the first four before dropping all six.
constexpr std::string_view k024 = R"sql(
CREATE TABLE IF NOT EXISTS social_channel_accounts (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  display_name TEXT,
  status TEXT NOT NULL DEFAULT 'unbound',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_social_channel_accounts_platform ON social_channel_accounts(platform);
CREATE TABLE IF NOT EXISTS channel_thread_bindings (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  external_thread_id TEXT NOT NULL,
  session_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channel_thread_bindings_account ON channel_thread_bindings(account_id, external_thread_id);
CREATE TABLE IF NOT EXISTS channel_message_events (
  id TEXT PRIMARY KEY,
  thread_binding_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  payload TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channel_message_events_thread ON channel_message_events(thread_binding_id, created_at);
CREATE TABLE IF NOT EXISTS channel_outbox (
  id TEXT PRIMARY KEY,
  thread_binding_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channel_outbox_status ON channel_outbox(status, created_at);
CREATE TABLE IF NOT EXISTS channel_task_bindings (
  id TEXT PRIMARY KEY,
  thread_binding_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channel_task_bindings_thread ON channel_task_bindings(thread_binding_id);
CREATE TABLE IF NOT EXISTS channel_approval_bindings (
  id TEXT PRIMARY KEY,
  thread_binding_id TEXT NOT NULL,
  approval_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channel_approval_bindings_thread ON channel_approval_bindings(thread_binding_id);
)sql";

// The default is required: SQLite refuses to add a NOT NULL column without one, and bindings
// stored since "024" need a value.
constexpr std::string_view k025 = R"sql(
ALTER TABLE channel_thread_bindings ADD COLUMN external_conversation_ref TEXT NOT NULL DEFAULT '';
)sql";

// Rows already in the outbox get NULL, so the column has to stay nullable.
constexpr std::string_view k026 = R"sql(
ALTER TABLE channel_outbox ADD COLUMN external_message_id TEXT;
)sql";

// workflow_id has no foreign key, so a row can name a workflow that no longer exists; the name is
// kept here because it can no longer be looked up then. Recording the same workflow twice
// conflicts with the primary key.
constexpr std::string_view k027 = R"sql(
CREATE TABLE IF NOT EXISTS workflow_deleted_presets (
  workflow_id TEXT PRIMARY KEY,
  workflow_name TEXT,
  deleted_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The detail table goes first because its rows reference workflow_runs; with foreign keys
// enforced, dropping the parent while such rows remain would fail. The dag column can go because
// "006" has copied its nodes and edges into draft_document. The stored runs are not copied
// anywhere by this script.
constexpr std::string_view k028 = R"sql(
DROP TABLE IF EXISTS workflow_runs_detail;
DROP TABLE IF EXISTS workflow_runs;
ALTER TABLE workflows DROP COLUMN dag;
)sql";

// Several entries rely on earlier ones: "014" fills columns of "002", "015" reads the
// content_blocks of "007", "023" references the chat_projects of "022", and "025" and "026" alter
// tables of "024". The size 18 has to grow with the list.
constexpr std::array<Migration, 18> kChatMigrations{{
    {"011", k011}, {"012", k012}, {"013", k013}, {"014", k014}, {"015", k015}, {"016", k016},
    {"017", k017}, {"018", k018}, {"019", k019}, {"020", k020}, {"021", k021}, {"022", k022},
    {"023", k023}, {"024", k024}, {"025", k025}, {"026", k026}, {"027", k027}, {"028", k028},
}};

}  // namespace

// These entries have to be applied after "001" to "010", whose tables they alter. The span refers
// to static storage and never dangles.
std::span<const Migration> migrations_011_to_028() { return kChatMigrations; }

}  // namespace orvane::storage::migrations
