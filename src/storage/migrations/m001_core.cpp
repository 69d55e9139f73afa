// Migrations "001" to "010": the base tables, chat sessions and messages, user
// nodes with their maturity triggers, workflow revisions and the first
// assistant tables. Only "001" runs outside a transaction: it switches the file
// to write-ahead logging, which SQLite refuses inside one.
#include <array>

#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

constexpr std::string_view k001 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS node_registry (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  version TEXT NOT NULL,
  deterministic INTEGER NOT NULL DEFAULT 1,
  requires_llm INTEGER NOT NULL DEFAULT 0,
  input_schema TEXT,
  output_schema TEXT,
  rule_type TEXT,
  config TEXT,
  registered_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS node_rules (
  id TEXT PRIMARY KEY,
  node_category TEXT NOT NULL,
  rule_type TEXT NOT NULL,
  name TEXT NOT NULL,
  match_conditions TEXT NOT NULL,
  action_payload TEXT NOT NULL,
  "references" TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit_at TEXT,
  created_by TEXT NOT NULL,
  confirmed_by_user INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_node_rules_category ON node_rules(node_category, rule_type);

CREATE TABLE IF NOT EXISTS node_config (
  node_id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  dag TEXT NOT NULL,
  trigger_type TEXT,
  trigger_config TEXT,
  is_preset INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS workflow_runs (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL REFERENCES workflows(id),
  status TEXT NOT NULL DEFAULT 'pending',
  started_at TEXT,
  completed_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS workflow_runs_detail (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES workflow_runs(id),
  node_id TEXT NOT NULL,
  output_data TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL,
  source_node_id TEXT,
  title TEXT NOT NULL,
  detail TEXT,
  status TEXT NOT NULL DEFAULT 'todo',
  priority INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS boards (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  columns TEXT NOT NULL,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  title TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id),
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_calls TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, created_at);

CREATE TABLE IF NOT EXISTS reference_data (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  metadata TEXT,
  UNIQUE(category, key)
);

CREATE TABLE IF NOT EXISTS adapters (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  adapter_type TEXT NOT NULL,
  config TEXT NOT NULL,
  fingerprint TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  detail TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS api_call_log (
  id TEXT PRIMARY KEY,
  endpoint TEXT NOT NULL,
  request_hash TEXT,
  response_status INTEGER,
  latency_ms INTEGER,
  redacted_fields TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL,
  mime_type TEXT,
  size_bytes INTEGER,
  storage_path TEXT NOT NULL,
  source_node TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS connector_credentials (
  id TEXT PRIMARY KEY,
  connector TEXT NOT NULL,
  encrypted_data TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail on a duplicate column;
// the transaction and the recorded version keep that from happening. A NOT NULL column can only be
// added with a non-null default, which existing rows then show: old messages read as 'complete'
// and old sessions as 'active'. message_count therefore starts at 0 even for a session that
// already has messages, and last_active_at starts as NULL; "014" computes both from the stored
// messages.
constexpr std::string_view k002 = R"sql(
ALTER TABLE chat_messages ADD COLUMN tool_call_id TEXT;
ALTER TABLE chat_messages ADD COLUMN token_usage TEXT;
ALTER TABLE chat_messages ADD COLUMN status TEXT NOT NULL DEFAULT 'complete';
ALTER TABLE chat_messages ADD COLUMN attachments TEXT;
ALTER TABLE chat_sessions ADD COLUMN last_active_at TEXT;
ALTER TABLE chat_sessions ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'active';
)sql";

// A user node is inserted unconfirmed and disabled unless the INSERT says otherwise. The node_id
// and audit_id columns of the two script tables are plain text without REFERENCES, so audit and
// queue rows survive the deletion of their node, and the database does not check that the ids
// exist. The column order of the indexes matters: with status first and created_at second, the
// 'pending' entries of the queue can be read oldest first without a sort, and the audit index does
// the same for the calls of one node.
constexpr std::string_view k003 = R"sql(
CREATE TABLE IF NOT EXISTS user_nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '0.1.0',
  kind TEXT NOT NULL,
  source TEXT NOT NULL,
  inputs_schema TEXT NOT NULL,
  outputs_schema TEXT NOT NULL,
  description TEXT,
  generated_by TEXT NOT NULL,
  confirmed_by_user INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_user_nodes_kind ON user_nodes(kind, enabled);

CREATE TABLE IF NOT EXISTS script_audit (
  id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL,
  invoked_at TEXT NOT NULL DEFAULT (datetime('now')),
  input_hash TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  fuel_used INTEGER NOT NULL DEFAULT 0,
  mem_peak_kb INTEGER NOT NULL DEFAULT 0,
  output_hash TEXT,
  routed_to TEXT NOT NULL,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_script_audit_node ON script_audit(node_id, invoked_at);

CREATE TABLE IF NOT EXISTS script_review_queue (
  id TEXT PRIMARY KEY,
  audit_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  output_data TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  reviewed_by TEXT,
  reviewed_at TEXT,
  review_notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_script_review_status ON script_review_queue(status, created_at);
)sql";

// The two triggers guard a rule that spans two columns: 'production' and 'mandatory_human' may not
// go with the scope 'ad-hoc', which is also the default. NEW holds the row as it will be after the
// whole statement, so setting maturity to 'production' on an 'ad-hoc' node aborts, while setting
// scope to 'library-candidate' in the same UPDATE passes. Existing nodes become 'experimental' and
// 'ad-hoc', which the rule allows. RAISE(ABORT) undoes only the failing statement and leaves the
// transaction open. A node with lifecycle events cannot be deleted while foreign keys are
// enforced.
constexpr std::string_view k004 = R"sql(
ALTER TABLE user_nodes ADD COLUMN maturity TEXT NOT NULL DEFAULT 'experimental'
  CHECK (maturity IN ('experimental', 'beta', 'production', 'mandatory_human'));
ALTER TABLE user_nodes ADD COLUMN scope TEXT NOT NULL DEFAULT 'ad-hoc'
  CHECK (scope IN ('ad-hoc', 'library-candidate', 'recurring-rare'));
ALTER TABLE user_nodes ADD COLUMN recurrence TEXT
  CHECK (recurrence IS NULL OR recurrence IN ('yearly', 'half-yearly', 'quarterly'));
ALTER TABLE user_nodes ADD COLUMN execution_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_nodes ADD COLUMN last_output_schema_hash TEXT;
ALTER TABLE user_nodes ADD COLUMN recent_schema_hashes TEXT;
ALTER TABLE user_nodes ADD COLUMN promoted_at TEXT;
ALTER TABLE user_nodes ADD COLUMN promoted_from TEXT;
ALTER TABLE user_nodes ADD COLUMN promotion_offered_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_nodes ADD COLUMN last_promotion_offered_at TEXT;
ALTER TABLE user_nodes ADD COLUMN promotion_decision TEXT
  CHECK (promotion_decision IS NULL OR promotion_decision IN ('pending', 'accepted', 'declined', 'blocked'));
ALTER TABLE user_nodes ADD COLUMN compliance_status TEXT NOT NULL DEFAULT 'active'
  CHECK (compliance_status IN ('active', 'needs_review', 'invalid'));
ALTER TABLE user_nodes ADD COLUMN legal_basis TEXT;
ALTER TABLE user_nodes ADD COLUMN legal_review_due_at TEXT;
ALTER TABLE user_nodes ADD COLUMN expires_at TEXT;
ALTER TABLE user_nodes ADD COLUMN deprecated_at TEXT;

CREATE TRIGGER IF NOT EXISTS trg_user_nodes_maturity_scope_insert
BEFORE INSERT ON user_nodes
FOR EACH ROW
WHEN NEW.maturity IN ('production', 'mandatory_human') AND NEW.scope = 'ad-hoc'
BEGIN
  SELECT RAISE(ABORT, 'production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）');
END;

CREATE TRIGGER IF NOT EXISTS trg_user_nodes_maturity_scope_update
BEFORE UPDATE ON user_nodes
FOR EACH ROW
WHEN NEW.maturity IN ('production', 'mandatory_human') AND NEW.scope = 'ad-hoc'
BEGIN
  SELECT RAISE(ABORT, 'production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）');
END;

CREATE TABLE IF NOT EXISTS node_lifecycle_events (
  event_id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL REFERENCES user_nodes(id),
  event_type TEXT NOT NULL CHECK (event_type IN ('created', 'promoted', 'demoted', 'compliance_marked_review',
                                                 'compliance_marked_invalid', 'broken', 'deprecated')),
  from_maturity TEXT,
  to_maturity TEXT,
  reason TEXT,
  actor TEXT NOT NULL CHECK (actor IN ('user', 'system')),
  occurred_at TEXT NOT NULL,
  metadata TEXT
);
CREATE INDEX IF NOT EXISTS idx_node_lifecycle_node_time ON node_lifecycle_events(node_id, occurred_at DESC);

ALTER TABLE chat_sessions ADD COLUMN is_ephemeral INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_sessions ADD COLUMN ephemeral_decided_at TEXT;
ALTER TABLE chat_sessions ADD COLUMN ephemeral_outcome TEXT
  CHECK (ephemeral_outcome IS NULL OR ephemeral_outcome IN ('kept_90d', 'archived', 'selective_kept', 'discarded'));

CREATE TABLE IF NOT EXISTS budget_settings (
  setting_key TEXT PRIMARY KEY,
  setting_value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS archives (
  archive_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  archived_at TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  tags TEXT,
  file_path TEXT NOT NULL,
  file_sha256 TEXT NOT NULL,
  related_node_ids TEXT,
  llm_calls_count INTEGER NOT NULL,
  tokens_used INTEGER NOT NULL,
  duration_seconds INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('archived', 'selective_kept', 'discarded'))
);
CREATE INDEX IF NOT EXISTS idx_archives_user_time ON archives(tenant_id, user_id, archived_at DESC);
CREATE INDEX IF NOT EXISTS idx_archives_title ON archives(title);
)sql";

// Neither index is unique, so several adapters may share a vendor. The first index finds all
// adapters of a vendor, confirmed or not. The second leads with confirmed_by_user, so a query for
// confirmed adapters, with or without a vendor, can use it, while a query by vendor alone cannot
// seek in it and needs the first. New rows start unconfirmed, so whoever inserts an adapter that
// is already confirmed has to set the flag itself.
constexpr std::string_view k005 = R"sql(
CREATE TABLE IF NOT EXISTS user_approval_adapters (
  id TEXT PRIMARY KEY,
  vendor TEXT NOT NULL,
  confirmed_by_user INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_user_approval_adapters_vendor ON user_approval_adapters(vendor);
CREATE INDEX IF NOT EXISTS idx_user_approval_adapters_confirmed ON user_approval_adapters(confirmed_by_user, vendor);
)sql";

// The back-fill turns each workflow's dag into a draft document, gives every
// workflow a first revision and points the drafts, publications and runs at it.
constexpr std::string_view k006 = R"sql(
ALTER TABLE workflows ADD COLUMN status TEXT NOT NULL DEFAULT 'draft';
ALTER TABLE workflows ADD COLUMN current_draft_revision_id TEXT;
ALTER TABLE workflows ADD COLUMN current_published_revision_id TEXT;
ALTER TABLE workflows ADD COLUMN draft_document TEXT;
ALTER TABLE workflows ADD COLUMN created_from_chat_session_id TEXT;

CREATE TABLE IF NOT EXISTS workflow_revisions (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL REFERENCES workflows(id),
  version_number INTEGER NOT NULL,
  parent_revision_id TEXT,
  snapshot_json TEXT NOT NULL,
  note TEXT,
  source_chat_session_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(workflow_id, version_number)
);
CREATE INDEX IF NOT EXISTS idx_workflow_revisions_workflow ON workflow_revisions(workflow_id, version_number DESC);

ALTER TABLE workflow_runs ADD COLUMN revision_id TEXT;
ALTER TABLE workflow_runs ADD COLUMN run_kind TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE workflow_runs_detail ADD COLUMN input_data TEXT;
ALTER TABLE chat_sessions ADD COLUMN workflow_id TEXT;
ALTER TABLE chat_sessions ADD COLUMN revision_id TEXT;

UPDATE workflows
SET draft_document = json_object(
  'name', name,
  'description', COALESCE(description, ''),
  'nodes', CASE WHEN json_valid(dag) THEN COALESCE(json_extract(dag, '$.nodes'), json('[]')) ELSE json('[]') END,
  'connections', CASE WHEN json_valid(dag) THEN COALESCE(json_extract(dag, '$.edges'), json('[]')) ELSE json('[]') END,
  'settings', json('{}'),
  'tests', json('[]'),
  'openQuestions', json('[]')
)
WHERE draft_document IS NULL;

INSERT INTO workflow_revisions (
  id, workflow_id, version_number, parent_revision_id, snapshot_json, note,
  source_chat_session_id, created_at, updated_at
)
SELECT 'legacy:' || w.id || ':v1', w.id, 1, NULL, w.draft_document, 'legacy import', NULL,
       COALESCE(w.created_at, datetime('now')), COALESCE(w.updated_at, datetime('now'))
FROM workflows w
WHERE NOT EXISTS (SELECT 1 FROM workflow_revisions r WHERE r.workflow_id = w.id);

UPDATE workflows SET current_draft_revision_id = 'legacy:' || id || ':v1'
WHERE current_draft_revision_id IS NULL;

UPDATE workflows SET current_published_revision_id = current_draft_revision_id
WHERE current_published_revision_id IS NULL;

UPDATE workflow_runs
SET revision_id = (SELECT w.current_draft_revision_id FROM workflows w WHERE w.id = workflow_runs.workflow_id)
WHERE revision_id IS NULL;
)sql";

// The column has no default, so messages stored before it hold NULL, and a reader has to take NULL
// as "no blocks". "015" does so when it looks for empty replies: NULL and blank text count alike.
// The content column stays NOT NULL, so even a message carried by its blocks has to store some
// text there.
constexpr std::string_view k007 = R"sql(
ALTER TABLE chat_messages ADD COLUMN content_blocks TEXT;
)sql";

// Each unique index allows one row per session and hash, so storing the same file twice in one
// session fails unless the INSERT handles the conflict, while another session may hold the same
// file. The assessment table differs in one point: its session_id may be NULL, and SQLite treats
// NULLs in a unique index as distinct, so two assessments without a session can share a
// source_hash. Deleting a session removes its rows in both tables, but only on a connection that
// has foreign_keys switched on.
constexpr std::string_view k008 = R"sql(
CREATE TABLE IF NOT EXISTS help_think_assessments (
  id TEXT PRIMARY KEY,
  session_id TEXT REFERENCES chat_sessions(id) ON DELETE CASCADE,
  source_hash TEXT NOT NULL,
  assessment_json TEXT NOT NULL,
  clarity_score INTEGER NOT NULL,
  workflow_score INTEGER NOT NULL,
  total_score INTEGER NOT NULL,
  workflow_ready INTEGER NOT NULL DEFAULT 0,
  model TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_help_think_assessments_session ON help_think_assessments(session_id, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_help_think_assessments_source ON help_think_assessments(session_id, source_hash);

CREATE TABLE IF NOT EXISTS help_think_file_summaries (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  file_ext TEXT,
  file_sha256 TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  redacted_summary TEXT NOT NULL,
  redaction_stats TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_help_think_file_summaries_session ON help_think_file_summaries(session_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_help_think_file_summaries_session_hash
  ON help_think_file_summaries(session_id, file_sha256);
)sql";

// Retired by "040"; kept to the columns nothing reads any more.
constexpr std::string_view k009 = R"sql(
CREATE TABLE IF NOT EXISTS agent_memories (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_agent_memories_session ON agent_memories(session_id);
CREATE INDEX IF NOT EXISTS idx_agent_memories_updated ON agent_memories(updated_at);
)sql";

// The pair source_type and source_id points at whatever asked for the confirmation. As it may name
// rows of different tables, no foreign key covers it, and its index is not unique, so one source
// can have several requests. The CHECK refuses any status outside the four listed, so a new state
// needs a schema change before code can write it. Nothing in the table ties resolved_at to status:
// the statement that moves a request out of 'pending' has to set the time as well.
constexpr std::string_view k010 = R"sql(
CREATE TABLE IF NOT EXISTS confirmation_requests (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'cancelled')),
  reason TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_confirmation_requests_status_created ON confirmation_requests(status, created_at);
CREATE INDEX IF NOT EXISTS idx_confirmation_requests_source ON confirmation_requests(source_type, source_id);
)sql";

// The order is part of the contract, since later scripts build on earlier ones: "002" alters the
// chat tables of "001", "004" the user_nodes of "003", and "006" reads the dag column that "001"
// made. In "006" a workflow with the id w1 gets the revision legacy:w1:v1, which its draft,
// publication and runs then name. A recorded version never runs again, so an edit to one of these
// scripts reaches new databases only; a change for existing ones needs a new version. Raise the
// array size with each added entry: too small a size fails to compile, too large a one leaves an
// empty entry at the end.
constexpr std::array<Migration, 10> kMigrations{{
    {"001", k001, Transaction::None},
    {"002", k002},
    {"003", k003},
    {"004", k004},
    {"005", k005},
    {"006", k006},
    {"007", k007},
    {"008", k008},
    {"009", k009},
    {"010", k010},
}};

}  // namespace

// This is the way to reach the table above, which the unnamed namespace hides from other source
// files. The span copies nothing; it points into a constexpr array with static storage, so it
// stays valid for the whole run of the program and may be kept. The entries come out in the order
// they are written, which is the order they have to be applied in.
std::span<const Migration> migrations_001_to_010() { return kMigrations; }

}  // namespace orvane::storage::migrations
