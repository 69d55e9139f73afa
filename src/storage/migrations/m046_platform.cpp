// Migrations "046" to "054": capability snapshots, generative UI artifacts,
// cited sources, provider accounts and model routes, agent sessions and runs,
// the local IM tables (replacing the first social channels) and the
// retirement of two-phase MCP registrations. The registration retirement of
// "054" runs in code inside the same transaction, before the script.
#include <array>

#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

// Supplies nine further schema steps as SQLite scripts, listed in one constant array and exposed
// as a span. They hang new tables on the existing chat sessions, messages and executions, and
// several depend on each other: 050 references the provider accounts of 049, 053 extends a table
// of 052, and 054 drops that table again. 051 counts the rows of the old channel tables into a
// receipt before it drops them, so those statements cannot be swapped. Ownership indexes store a
// NULL owner as '__local__', and a query must use the same COALESCE expression to benefit from
// them.
constexpr std::string_view k046 = R"sql(
CREATE TABLE IF NOT EXISTS tool_capability_snapshots (
  capability_id TEXT NOT NULL,
  capability_version TEXT NOT NULL,
  schema_hash TEXT NOT NULL,
  llm_alias TEXT NOT NULL,
  source_tag TEXT,
  availability TEXT NOT NULL CHECK (availability IN ('available', 'unavailable', 'needs_review')),
  descriptor_json TEXT NOT NULL CHECK (json_valid(descriptor_json)),
  node_json TEXT NOT NULL CHECK (json_valid(node_json)),
  is_current INTEGER NOT NULL DEFAULT 1 CHECK (is_current IN (0, 1)),
  first_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (capability_id, capability_version, schema_hash)
);
CREATE INDEX IF NOT EXISTS idx_tool_capability_snapshots_last_seen
  ON tool_capability_snapshots(capability_id, last_seen_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_capability_snapshots_current
  ON tool_capability_snapshots(capability_id) WHERE is_current = 1;
)sql";

// Deleting a chat session removes its artifacts, and through them their data rows. Deleting a
// message only clears message_id, so the artifact remains in the session. execution_id and
// workflow_id have no foreign keys and may name rows that are gone. Each artifact holds at most
// one data row per binding_id, so fresh data for a binding has to replace the existing row. The
// message and execution indexes leave out rows where the column is NULL.
constexpr std::string_view k047 = R"sql(
CREATE TABLE IF NOT EXISTS ui_artifacts (
  id TEXT PRIMARY KEY,
  owner_user_id TEXT,
  session_id TEXT NOT NULL,
  message_id TEXT,
  execution_id TEXT,
  workflow_id TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  title TEXT NOT NULL,
  summary TEXT,
  status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN ('draft', 'ready', 'failed', 'archived')),
  sequence INTEGER NOT NULL DEFAULT 0 CHECK (sequence >= 0),
  document_hash TEXT NOT NULL,
  document_json TEXT NOT NULL CHECK (length(document_json) <= 524288),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE,
  FOREIGN KEY (message_id) REFERENCES chat_messages(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_ui_artifacts_owner_session
  ON ui_artifacts(COALESCE(owner_user_id, '__local__'), session_id, sequence DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_ui_artifacts_message ON ui_artifacts(message_id) WHERE message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_ui_artifacts_execution ON ui_artifacts(execution_id) WHERE execution_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS ui_artifact_data (
  id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  owner_user_id TEXT,
  binding_id TEXT NOT NULL,
  content_type TEXT NOT NULL DEFAULT 'application/json' CHECK (content_type = 'application/json'),
  data_json TEXT NOT NULL CHECK (length(data_json) <= 1048576),
  data_hash TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (artifact_id, binding_id),
  FOREIGN KEY (artifact_id) REFERENCES ui_artifacts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ui_artifact_data_owner_artifact
  ON ui_artifact_data(COALESCE(owner_user_id, '__local__'), artifact_id);
)sql";

// The unique index on execution_id allows one run per execution. A run owns its sources and
// claims, a source owns its spans, and the evidence table joins claims to spans. Parents must
// exist first, so the order of writing is run, source, span and claim, then evidence. Deletes
// follow the same paths: removing the execution, the session or the linked message removes the run
// with everything below it, feedback included. message_id may be NULL, so a run can be stored
// before it is tied to a message.
constexpr std::string_view k048 = R"sql(
CREATE TABLE IF NOT EXISTS true_source_runs (
  id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES tarnex_executions(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  message_id TEXT REFERENCES chat_messages(id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK (mode IN ('none', 'sourced', 'high_assurance')),
  policy_version TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('collecting', 'verifying', 'accepted', 'abstained', 'failed')),
  search_count INTEGER NOT NULL DEFAULT 0 CHECK (search_count >= 0),
  read_count INTEGER NOT NULL DEFAULT 0 CHECK (read_count >= 0),
  verify_count INTEGER NOT NULL DEFAULT 0 CHECK (verify_count >= 0),
  repair_count INTEGER NOT NULL DEFAULT 0 CHECK (repair_count >= 0),
  search_ms INTEGER NOT NULL DEFAULT 0 CHECK (search_ms >= 0),
  read_ms INTEGER NOT NULL DEFAULT 0 CHECK (read_ms >= 0),
  generate_ms INTEGER NOT NULL DEFAULT 0 CHECK (generate_ms >= 0),
  verify_ms INTEGER NOT NULL DEFAULT 0 CHECK (verify_ms >= 0),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  verified_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_true_source_runs_execution ON true_source_runs(execution_id);
CREATE INDEX IF NOT EXISTS idx_true_source_runs_message ON true_source_runs(message_id);
CREATE INDEX IF NOT EXISTS idx_true_source_runs_session_created ON true_source_runs(session_id, created_at DESC);

CREATE TABLE IF NOT EXISTS true_sources (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES true_source_runs(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('web', 'public_pdf', 'local_document')),
  canonical_locator TEXT NOT NULL,
  display_title TEXT,
  publisher TEXT,
  authority_level TEXT NOT NULL DEFAULT 'unknown' CHECK (authority_level IN ('primary', 'official', 'secondary', 'unknown')),
  published_at TEXT,
  effective_at TEXT,
  applicable_region TEXT,
  content_sha256 TEXT NOT NULL,
  body_sha256 TEXT,
  etag TEXT,
  last_modified TEXT,
  extractor_version TEXT NOT NULL,
  checked_at TEXT NOT NULL DEFAULT (datetime('now')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (run_id, canonical_locator)
);
CREATE INDEX IF NOT EXISTS idx_true_sources_run ON true_sources(run_id);
CREATE INDEX IF NOT EXISTS idx_true_sources_content_hash ON true_sources(content_sha256);
CREATE INDEX IF NOT EXISTS idx_true_sources_body_hash ON true_sources(body_sha256);

CREATE TABLE IF NOT EXISTS true_source_spans (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES true_sources(id) ON DELETE CASCADE,
  locator_kind TEXT NOT NULL CHECK (locator_kind IN ('page', 'paragraph', 'section', 'line', 'sheet_range', 'slide', 'document')),
  locator_value TEXT NOT NULL,
  excerpt_text TEXT,
  excerpt_sha256 TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (source_id, locator_kind, locator_value, excerpt_sha256)
);
CREATE INDEX IF NOT EXISTS idx_true_source_spans_source ON true_source_spans(source_id);
CREATE INDEX IF NOT EXISTS idx_true_source_spans_hash ON true_source_spans(excerpt_sha256);

CREATE TABLE IF NOT EXISTS true_source_claims (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES true_source_runs(id) ON DELETE CASCADE,
  claim_text TEXT NOT NULL,
  claim_kind TEXT NOT NULL CHECK (claim_kind IN ('fact', 'inference', 'advice')),
  criticality TEXT NOT NULL CHECK (criticality IN ('ordinary', 'critical')),
  verdict TEXT NOT NULL CHECK (verdict IN ('supported', 'partially_supported', 'conflicting', 'unsupported', 'source_changed', 'unable')),
  reason_code TEXT,
  answer_start INTEGER,
  answer_end INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  verified_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_true_source_claims_run ON true_source_claims(run_id);
CREATE INDEX IF NOT EXISTS idx_true_source_claims_status ON true_source_claims(verdict, criticality);

CREATE TABLE IF NOT EXISTS true_source_claim_evidence (
  claim_id TEXT NOT NULL REFERENCES true_source_claims(id) ON DELETE CASCADE,
  span_id TEXT NOT NULL REFERENCES true_source_spans(id) ON DELETE CASCADE,
  relation TEXT NOT NULL CHECK (relation IN ('supports', 'conflicts', 'context')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (claim_id, span_id, relation)
);
CREATE INDEX IF NOT EXISTS idx_true_source_claim_evidence_span ON true_source_claim_evidence(span_id);

CREATE TABLE IF NOT EXISTS true_source_feedback (
  id TEXT PRIMARY KEY,
  claim_id TEXT NOT NULL REFERENCES true_source_claims(id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK (reason IN ('citation_error', 'source_outdated', 'source_not_supporting', 'source_changed', 'other')),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_true_source_feedback_claim ON true_source_feedback(claim_id, created_at DESC);
)sql";

// The default route starts managed when the database already holds chat
// sessions, so their behaviour does not change with the upgrade.
constexpr std::string_view k049 = R"sql(
CREATE TABLE IF NOT EXISTS llm_provider_accounts (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  auth_kind TEXT NOT NULL,
  non_secret_config_json TEXT NOT NULL DEFAULT '{}',
  secret_ref TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  verification_status TEXT NOT NULL DEFAULT 'unverified' CHECK (verification_status IN ('unverified', 'verified', 'failed')),
  last_tested_at TEXT,
  last_test_error_code TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_llm_provider_accounts_provider
  ON llm_provider_accounts(provider_id, enabled, updated_at DESC);

CREATE TABLE IF NOT EXISTS llm_request_audit (
  id TEXT PRIMARY KEY,
  access_mode TEXT NOT NULL CHECK (access_mode IN ('byok', 'managed')),
  provider_id TEXT NOT NULL,
  account_id TEXT,
  model_id TEXT NOT NULL,
  latency_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  error_category TEXT,
  usage_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS llm_preferences (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  access_mode TEXT CHECK (access_mode IN ('byok', 'managed')),
  provider_id TEXT,
  account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
  model_id TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK (
    (access_mode IS NULL AND provider_id IS NULL AND account_id IS NULL AND model_id IS NULL)
    OR (access_mode = 'managed' AND provider_id = 'orvane' AND account_id IS NULL AND model_id IS NOT NULL)
    OR (access_mode = 'byok' AND provider_id IS NOT NULL AND account_id IS NOT NULL AND model_id IS NOT NULL)
  )
);
INSERT OR IGNORE INTO llm_preferences (singleton_id) VALUES (1);
UPDATE llm_preferences
SET access_mode = 'managed',
    provider_id = 'orvane',
    account_id = NULL,
    model_id = COALESCE((SELECT s.llm_model FROM chat_sessions s ORDER BY s.updated_at DESC LIMIT 1), 'deepseek-v4-flash'),
    updated_at = datetime('now')
WHERE singleton_id = 1 AND EXISTS (SELECT 1 FROM chat_sessions);

ALTER TABLE chat_sessions ADD COLUMN llm_access_mode TEXT CHECK (llm_access_mode IN ('byok', 'managed'));
ALTER TABLE chat_sessions ADD COLUMN llm_provider_id TEXT;
ALTER TABLE chat_sessions ADD COLUMN llm_account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL;
UPDATE chat_sessions SET llm_access_mode = 'managed', llm_provider_id = 'orvane', llm_account_id = NULL;
)sql";

// Each chat session has at most one agent session, and the runtime id and path are unique as well.
// Deleting the chat session takes the agent session and its runs with it. Deleting only the agent
// session removes its runs but keeps the chat messages, whose agent_session_id is cleared.
// Deleting a provider account clears account_id and leaves provider_id in place, so a reader can
// meet a provider without an account. The partial unique index stops an agent entry from being
// stored twice as a message; messages that lack either id are exempt.
constexpr std::string_view k050 = R"sql(
CREATE TABLE IF NOT EXISTS agent_sessions (
  id TEXT PRIMARY KEY,
  chat_session_id TEXT NOT NULL UNIQUE REFERENCES chat_sessions(id) ON DELETE CASCADE,
  runtime_session_id TEXT NOT NULL UNIQUE,
  runtime_session_path TEXT NOT NULL UNIQUE,
  working_directory TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
  current_leaf_entry_id TEXT,
  runtime_package TEXT NOT NULL DEFAULT '@mariozechner/pi-coding-agent',
  runtime_version TEXT NOT NULL DEFAULT '0.81.1',
  resource_snapshot_hash TEXT NOT NULL,
  projection_cursor INTEGER NOT NULL DEFAULT 0,
  migration_status TEXT NOT NULL DEFAULT 'native' CHECK (migration_status IN ('native', 'migrated')),
  migration_error_code TEXT,
  status TEXT NOT NULL DEFAULT 'ready'
    CHECK (status IN ('starting', 'ready', 'busy', 'abort_requested', 'stopping', 'exited', 'faulted')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_route ON agent_sessions(provider_id, account_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS agent_runs (
  id TEXT PRIMARY KEY,
  agent_session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
  user_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
  assistant_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
  provider_id TEXT NOT NULL,
  account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
  model_id TEXT NOT NULL,
  status TEXT NOT NULL,
  stop_reason TEXT,
  error_category TEXT,
  usage_json TEXT,
  duration_ms INTEGER,
  resource_snapshot_hash TEXT NOT NULL,
  first_event_sequence INTEGER,
  last_event_sequence INTEGER,
  started_at TEXT,
  completed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_agent_runs_session_created ON agent_runs(agent_session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_runs_status_updated ON agent_runs(status, updated_at DESC);

ALTER TABLE chat_messages ADD COLUMN agent_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL;
ALTER TABLE chat_messages ADD COLUMN agent_entry_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_messages_agent_entry ON chat_messages(agent_session_id, agent_entry_id)
  WHERE agent_session_id IS NOT NULL AND agent_entry_id IS NOT NULL;

UPDATE tarnex_executions
SET status = 'retired_runtime',
    stop_reason = COALESCE(stop_reason, 'runtime_replaced'),
    updated_at = datetime('now'),
    completed_at = COALESCE(completed_at, datetime('now'))
WHERE status IN ('queued', 'starting', 'running', 'cancel_requested');
)sql";

// The five IM tables without readers carry only the columns their names and
// the one index imply; they exist so that every database has the same schema.
constexpr std::string_view k051 = R"sql(
CREATE TABLE IF NOT EXISTS im_migration_receipts (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  account_count INTEGER NOT NULL,
  thread_count INTEGER NOT NULL,
  message_event_count INTEGER NOT NULL,
  outbox_count INTEGER NOT NULL,
  requires_rebind INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO im_migration_receipts (
  id, source, account_count, thread_count, message_event_count, outbox_count
) VALUES (
  'social_channels_v1_to_local_im_v2',
  'local_social_channels_v1',
  (SELECT COUNT(*) FROM social_channel_accounts),
  (SELECT COUNT(*) FROM channel_thread_bindings),
  (SELECT COUNT(*) FROM channel_message_events),
  (SELECT COUNT(*) FROM channel_outbox)
);
DROP TABLE IF EXISTS channel_approval_bindings;
DROP TABLE IF EXISTS channel_task_bindings;
DROP TABLE IF EXISTS channel_outbox;
DROP TABLE IF EXISTS channel_message_events;
DROP TABLE IF EXISTS channel_thread_bindings;
DROP TABLE IF EXISTS social_channel_accounts;

CREATE TABLE IF NOT EXISTS im_accounts (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL CHECK(platform IN ('wechat', 'lark', 'telegram', 'whatsapp')),
  provider TEXT NOT NULL,
  display_name_masked TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  credential_ref TEXT,
  status TEXT NOT NULL DEFAULT 'unbound',
  last_error_code TEXT,
  last_connected_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(platform, provider)
);

CREATE TABLE IF NOT EXISTS im_runtime_state (
  id TEXT PRIMARY KEY CHECK(id = 'local'),
  install_status TEXT NOT NULL DEFAULT 'not_installed',
  process_status TEXT NOT NULL DEFAULT 'stopped',
  upstream_commit TEXT NOT NULL,
  runtime_version TEXT NOT NULL,
  last_error_code TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO im_runtime_state (id, upstream_commit, runtime_version)
VALUES ('local', 'bb2d5334583799ccce364d58a6ff7ea20f258a94', '1.0.0');

CREATE TABLE IF NOT EXISTS im_thread_bindings (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  account_id TEXT,
  external_conversation_hash TEXT NOT NULL,
  chat_session_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS im_delivery_events (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  external_conversation_hash TEXT NOT NULL,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_im_delivery_thread
  ON im_delivery_events(platform, external_conversation_hash, created_at);

CREATE TABLE IF NOT EXISTS im_trigger_rules (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  rule_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS im_model_routes (
  alias TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO im_model_routes (alias) VALUES
  ('ChatGPT'), ('doubao'), ('deepseek'), ('Kimi'), ('Xunfei'), ('deepseek-free'),
  ('302AI'), ('dify'), ('ollama'), ('tongyi'), ('claude'), ('pi');

CREATE TABLE IF NOT EXISTS im_command_audit (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  command TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS im_storage_consent (
  id TEXT PRIMARY KEY CHECK(id = 'local'),
  raw_message_storage_enabled INTEGER NOT NULL DEFAULT 0,
  retention_days INTEGER,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK(retention_days IS NULL OR retention_days IN (7, 30, 90))
);
INSERT OR IGNORE INTO im_storage_consent (id, raw_message_storage_enabled, retention_days) VALUES ('local', 0, 30);
)sql";

// Candidates of the retired two-phase registration; "054" drops them again.
constexpr std::string_view k052 = R"sql(
CREATE TABLE IF NOT EXISTS mcp_plugin_registration_candidates (
  id TEXT PRIMARY KEY,
  server_name TEXT NOT NULL,
  spec_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_registration_candidates_server
  ON mcp_plugin_registration_candidates(server_name);
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_registration_candidates_status
  ON mcp_plugin_registration_candidates(status, updated_at);

ALTER TABLE mcp_plugin_configs ADD COLUMN registration_id TEXT REFERENCES mcp_plugin_registration_candidates(id);
ALTER TABLE mcp_plugin_configs ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'market';
ALTER TABLE mcp_plugin_configs ADD COLUMN launch_fingerprint TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_plugin_configs_registration_id
  ON mcp_plugin_configs(registration_id) WHERE registration_id IS NOT NULL;
)sql";

// Must run between 052, which creates the table, and 054, which drops it. It is a step of its own,
// so a database that has already passed 052 gets the column too. Candidates stored before this
// step keep NULL, which means that no materialized spec was recorded.
constexpr std::string_view k053 = R"sql(
ALTER TABLE mcp_plugin_registration_candidates ADD COLUMN materialized_spec_json TEXT;
)sql";

// Rebuilds the plugin table to remove registration_id. SQLite's DROP COLUMN refuses a column that
// is indexed or part of a foreign key, and this one is both, so the rows move to a new table
// instead. The other 27 columns are named in the same order in the INSERT and the SELECT; a column
// missing from both lists would silently fall back to its default or NULL, and swapped names would
// mix up values. created_at and updated_at are copied, so the original times survive.
constexpr std::string_view k054 = R"sql(
CREATE TABLE mcp_plugin_configs_v054 (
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
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  source_kind TEXT NOT NULL DEFAULT 'market',
  launch_fingerprint TEXT
);
INSERT INTO mcp_plugin_configs_v054 (
  plugin_id, server_name, display_name, description, category, provider, official_status, auth_type,
  permissions_json, source_urls_json, install_notes, transport, command, args_json, env_credential_refs,
  non_secret_inputs_json, approval_policy, risk_level, status, auto_connect, tool_count, last_error,
  enabled_at, created_at, updated_at, source_kind, launch_fingerprint
)
SELECT
  plugin_id, server_name, display_name, description, category, provider, official_status, auth_type,
  permissions_json, source_urls_json, install_notes, transport, command, args_json, env_credential_refs,
  non_secret_inputs_json, approval_policy, risk_level, status, auto_connect, tool_count, last_error,
  enabled_at, created_at, updated_at, source_kind, launch_fingerprint
FROM mcp_plugin_configs;
DROP TABLE mcp_plugin_configs;
ALTER TABLE mcp_plugin_configs_v054 RENAME TO mcp_plugin_configs;
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_configs_status ON mcp_plugin_configs(status);
CREATE INDEX IF NOT EXISTS idx_mcp_plugin_configs_source_kind ON mcp_plugin_configs(source_kind);
DROP TABLE IF EXISTS mcp_plugin_registration_candidates;
)sql";

// The ids run from 046 to 054 without a gap, and the order carries the dependencies between the
// scripts, so a new step belongs at the end. The bound 9 has to grow with the list, since one
// entry too many does not compile. The whole list relies on the earlier one having been applied:
// 048 and 050, for example, refer to the executions table that those steps extended.
constexpr std::array<Migration, 9> kPlatformMigrations{{
    {"046", k046}, {"047", k047}, {"048", k048}, {"049", k049}, {"050", k050},
    {"051", k051}, {"052", k052}, {"053", k053}, {"054", k054},
}};

}  // namespace

// The span points into a constant with static storage, so it can be kept for as long as the
// program runs. This accessor is the way out of the unnamed namespace, which hides the array and
// the scripts from other source files.
std::span<const Migration> migrations_046_to_054() { return kPlatformMigrations; }

}  // namespace orvane::storage::migrations
