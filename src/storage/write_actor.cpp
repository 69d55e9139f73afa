#include "storage/write_actor.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <sqlite3.h>

#include "logging/logger.hpp"
#include "storage/sqlite.hpp"
#include "storage/utf8.hpp"

namespace orvane::storage::write_actor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWriteActorLogTarget = "orvane::storage::write_actor";

// Closing it is the end of the senders: the actor still receives what was
// queued before, then the end. Items are shared pointers because the channel
// copies its item type when it closes, and operations are move-only.
using Queue = runtime::Channel<std::shared_ptr<WriteOp>>;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> compact(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return compact(*value);
}

// The first word of a statement, in capitals.
std::string first_keyword(std::string_view sql) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  std::string word;
  while (pos < sql.size()) {
    const std::size_t at = pos;
    const auto c = utf8::decode(sql, pos);
    const bool space = c && utf8::is_white_space(*c);
    if (word_start == std::string_view::npos) {
      if (space) continue;
      word_start = at;
    }
    if (space || (c && *c == U';')) break;
    word.append(sql.substr(at, pos - at));
  }
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; });
  return word;
}

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Binds text/int parameters of the typed kinds in placeholder order.
struct Binder {
  sqlite::Statement& stmt;
  int index = 1;
  Result<void> status{};

  Binder& text(std::string_view v) { return put(stmt.bind_text(index, v)); }
  Binder& text(const std::string& v) { return text(std::string_view(v)); }
  Binder& text(const char* v) { return text(std::string_view(v)); }
  Binder& text(const std::optional<std::string>& v) { return put(stmt.bind_optional_text(index, v)); }
  Binder& integer(std::int64_t v) { return put(stmt.bind_int64(index, v)); }
  Binder& integer(const std::optional<std::int64_t>& v) {
    return put(v ? stmt.bind_int64(index, *v) : stmt.bind_null(index));
  }
  Binder& null() { return put(stmt.bind_null(index)); }

 private:
  Binder& put(Result<void> r) {
    if (status && !r) status = std::move(r);
    ++index;
    return *this;
  }
};

// Prepares `sql`, lets `bind` fill its placeholders and runs it; answers the
// number of rows it changed.
template <typename Bind>
Result<std::uint64_t> run_bound(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto cached = conn.prepare_cached(sql);
  if (!cached) return fail(cached.error());
  auto& stmt = **cached;
  Binder binder{stmt};
  bind(binder);
  if (!binder.status) return fail(binder.status.error());
  if (auto r = stmt.run(); !r) return fail(r.error());
  return conn.changes();
}

// Opening statement, body, COMMIT; a failing body is rolled back (the
// rollback's own failure dropped) and its error answered. The three fixed
// statements come from the cache like any other.
template <typename Body>
Result<std::uint64_t> in_transaction(sqlite::Connection& conn, std::string_view begin, Body&& body) {
  // In a group the group's transaction holds the body; a failure there rolls the whole group back.
  if (conn.in_transaction()) return body();
  if (auto r = conn.execute(begin); !r) return fail(r.error());
  auto result = body();
  if (!result) {
    (void)conn.execute("ROLLBACK");
    return result;
  }
  if (auto r = conn.execute("COMMIT"); !r) return fail(r.error());
  return result;
}

Result<std::uint64_t> run(sqlite::Connection& conn, UpsertNodeRule& op) {
  const auto& r = op.row;
  constexpr std::string_view sql =
      "INSERT INTO node_rules (\n"
      "id, node_category, rule_type, name, match_conditions, action_payload,\n"
      "\"references\", priority, hit_count, created_by, confirmed_by_user,\n"
      "created_at, updated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "node_category = excluded.node_category,\n"
      "rule_type = excluded.rule_type,\n"
      "name = excluded.name,\n"
      "match_conditions = excluded.match_conditions,\n"
      "action_payload = excluded.action_payload,\n"
      "\"references\" = excluded.\"references\",\n"
      "priority = excluded.priority,\n"
      "hit_count = excluded.hit_count,\n"
      "created_by = excluded.created_by,\n"
      "confirmed_by_user = excluded.confirmed_by_user,\n"
      "updated_at = datetime('now')";
  constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return run_bound(conn, sql, [&](Binder& b) {
    b.text(r.id).text(r.node_category).text(r.rule_type).text(r.name);
    b.text(compact(r.match_conditions)).text(compact(r.action_payload)).text(compact(r.references));
    b.integer(r.priority).integer(static_cast<std::int64_t>(std::min(r.hit_count, kMaxStored)));
    b.text(r.created_by).integer(r.confirmed_by_user ? 1 : 0);
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, BatchInsert& op) {
  if (!is_safe_identifier(op.table))
    return fail(OrvaneError::invalid_input("BatchInsert: 非法表名 '" + op.table + "'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"));
  if (op.rows.empty()) return 0;
  const auto not_object = [] { return OrvaneError::invalid_input("BatchInsert: 行必须是 JSON Object"); };
  if (!op.rows.front().is_object()) return fail(not_object());
  std::vector<std::string> columns;  // JSON objects keep their members in ascending byte order
  for (const auto& item : op.rows.front().items()) {
    if (!is_safe_identifier(item.key())) return fail(OrvaneError::invalid_input("BatchInsert: 非法列名 '" + item.key() + "'"));
    columns.push_back(item.key());
  }
  std::string sql = "INSERT INTO " + op.table + " (";
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  return in_transaction(conn, "BEGIN", [&]() -> Result<std::uint64_t> {
    auto cached = conn.prepare_cached(sql);
    if (!cached) return fail(cached.error());
    auto* stmt = &**cached;
    for (const auto& row : op.rows) {
      if (!row.is_object()) return fail(not_object());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto member = row.find(columns[i]);
        auto bound = member == row.end() ? stmt->bind_null(static_cast<int>(i) + 1)
                                         : stmt->bind_json(static_cast<int>(i) + 1, *member);
        if (!bound) return fail(bound.error());
      }
      if (auto r = stmt->run(); !r) return fail(r.error());
      stmt->reset();
    }
    return 0;
  });
}

// Every statement of the text must be DDL; each is checked just before it runs,
// so a statement of another kind never runs, even after a semicolon.
Result<std::uint64_t> run(sqlite::Connection& conn, RawSql& op) {
  const auto refused = [] {
    return OrvaneError::invalid_input("RawSql 只允许静态 DDL；带参数写入请使用 ExecRawWithParams");
  };
  if (!is_allowed_static_sql(op.sql)) return fail(refused());
  std::string_view rest = op.sql;
  bool first = true;
  while (true) {
    std::string_view tail;
    auto stmt = conn.prepare_one(rest, tail);
    if (!stmt) return fail(stmt.error());
    if (!*stmt) {
      if (first) return fail(OrvaneError::storage(SQLITE_MISUSE, "empty SQL statement"));
      return 0;
    }
    if (!is_allowed_static_sql((*stmt)->sql())) return fail(refused());
    if (auto r = (*stmt)->run(); !r) return fail(r.error());
    rest = tail;
    first = false;
  }
}

Result<std::uint64_t> run(sqlite::Connection& conn, ExecRawWithParams& op) {
  auto r = conn.execute(op.sql, op.params);
  if (!r) return fail(r.error());
  return 0;
}

Result<std::uint64_t> run(sqlite::Connection& conn, ExecRawWithParamsCount& op) { return conn.execute(op.sql, op.params); }

Result<std::uint64_t> run(sqlite::Connection& conn, RecordNodeExecution& op) {
  if (!op.output_schema_hash) {
    return run_bound(conn, "UPDATE user_nodes SET execution_count = execution_count + 1 WHERE id = ?",
                     [&](Binder& b) { b.text(op.node_id); });
  }
  std::vector<std::string> history;
  {
    auto cached = conn.prepare_cached("SELECT recent_schema_hashes FROM user_nodes WHERE id = ?");
    if (!cached) return fail(cached.error());
    auto* stmt = &**cached;
    if (auto r = stmt->bind_text(1, op.node_id); !r) return fail(r.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row && !stmt->column_is_null(0)) {
      auto parsed = Json::parse(stmt->column_text(0), nullptr, false);
      if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const Json& v) { return v.is_string(); }))
        history = parsed.get<std::vector<std::string>>();
    }
  }
  history.push_back(*op.output_schema_hash);
  if (history.size() > op.history_limit)
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - op.history_limit));
  const std::string text = compact(Json(history));
  return run_bound(conn,
                   "UPDATE user_nodes SET execution_count = execution_count + 1, last_output_schema_hash = ?, "
                   "recent_schema_hashes = ? WHERE id = ?",
                   [&](Binder& b) { b.text(*op.output_schema_hash).text(text).text(op.node_id); });
}

Result<std::uint64_t> run_statements(sqlite::Connection& conn, const std::vector<Statement>& statements,
                                     const std::vector<std::size_t>& expect_changes) {
  return in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Result<std::uint64_t> {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto changed = conn.execute(statements[i].first, statements[i].second);
      if (!changed) return fail(changed.error());
      const bool expected = std::find(expect_changes.begin(), expect_changes.end(), i) != expect_changes.end();
      if (expected && *changed == 0)
        return fail(OrvaneError::validation("事务语句未影响任何行: " + std::to_string(i)));
    }
    return 0;
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, ExecTransaction& op) { return run_statements(conn, op.statements, {}); }

Result<std::uint64_t> run(sqlite::Connection& conn, ExecTransactionChecked& op) {
  return run_statements(conn, op.statements, op.expect_changes);
}

Result<std::uint64_t> run(sqlite::Connection& conn, InsertChatSession& op) {
  constexpr std::string_view sql =
      "INSERT INTO chat_sessions (\n"
      "id,\nowner_user_id,\ntitle,\nproject_id,\nadapter_kind,\nadapter_session_id,\n"
      "llm_model,\nthinking_type,\nreasoning_effort,\ncreated_at,\nupdated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))";
  return run_bound(conn, sql, [&](Binder& b) {
    b.text(op.id).text(op.owner_user_id).text(op.title).text(op.project_id).text(op.adapter_kind);
    b.text(op.adapter_session_id).text("deepseek-v4-flash").text("disabled").null();
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, TouchChatSession& op) {
  return run_bound(conn, "UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?",
                   [&](Binder& b) { b.text(op.id); });
}

Result<std::uint64_t> run(sqlite::Connection& conn, AppendChatMessage& op) {
  const auto tool_calls = compact(op.tool_calls);
  const auto metadata = compact(op.metadata);
  const auto content_blocks = compact(op.content_blocks);
  const auto token_usage = compact(op.token_usage);
  return in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Result<std::uint64_t> {
    auto inserted = run_bound(conn,
                              "INSERT INTO chat_messages (\n"
                              "id,\nsession_id,\nrole,\ncontent,\nmessage_kind,\ntool_calls,\nmetadata,\n"
                              "content_blocks,\ntoken_usage,\nreasoning_duration_ms,\ncreated_at\n"
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
                              [&](Binder& b) {
                                b.text(op.id).text(op.session_id).text(op.role).text(op.content).text(op.message_kind);
                                b.text(tool_calls).text(metadata).text(content_blocks).text(token_usage);
                                b.integer(op.reasoning_duration_ms);
                              });
    if (!inserted) return inserted;
    auto touched = run_bound(conn,
                             "UPDATE chat_sessions\n"
                             "SET updated_at = datetime('now'),\n"
                             "last_active_at = datetime('now'),\n"
                             "status = CASE WHEN status IN ('prepared', 'claimed') THEN 'active' ELSE status END,\n"
                             "message_count = message_count + 1\n"
                             "WHERE id = ?",
                             [&](Binder& b) { b.text(op.session_id); });
    if (!touched) return touched;
    return 0;
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, InsertAuditLog& op) {
  return run_bound(conn, "INSERT INTO audit_log (id, action, detail, created_at) VALUES (?, ?, ?, datetime('now'))",
                   [&](Binder& b) { b.text(new_uuid()).text(op.action).text(compact(op.detail)); });
}

Result<std::uint64_t> run(sqlite::Connection& conn, InsertApiCallLog& op) {
  return run_bound(conn,
                   "INSERT INTO api_call_log (id, endpoint, response_status, latency_ms, created_at)\n"
                   "VALUES (?, ?, ?, ?, datetime('now'))",
                   [&](Binder& b) { b.text(new_uuid()).text(op.endpoint).integer(op.response_status).integer(op.latency_ms); });
}

Result<std::uint64_t> run(sqlite::Connection& conn, UpsertUiArtifact& op) {
  const auto& r = op.row;
  constexpr std::string_view sql =
      "INSERT INTO ui_artifacts (\n"
      "id, owner_user_id, session_id, message_id, execution_id, workflow_id,\n"
      "schema_version, title, summary, status, sequence, document_hash,\n"
      "document_json, created_at, updated_at\n"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "session_id = excluded.session_id,\n"
      "message_id = excluded.message_id,\n"
      "execution_id = excluded.execution_id,\n"
      "workflow_id = excluded.workflow_id,\n"
      "title = excluded.title,\n"
      "summary = excluded.summary,\n"
      "status = excluded.status,\n"
      "sequence = excluded.sequence,\n"
      "document_hash = excluded.document_hash,\n"
      "document_json = excluded.document_json,\n"
      "updated_at = datetime('now')\n"
      "WHERE ((ui_artifacts.owner_user_id IS NULL AND excluded.owner_user_id IS NULL)\n"
      "OR ui_artifacts.owner_user_id = excluded.owner_user_id)\n"
      "AND excluded.sequence = ui_artifacts.sequence + 1";
  return run_bound(conn, sql, [&](Binder& b) {
    b.text(r.id).text(r.owner_user_id).text(r.session_id).text(r.message_id).text(r.execution_id).text(r.workflow_id);
    b.integer(r.schema_version).text(r.title).text(r.summary).text(r.status).integer(r.sequence);
    b.text(r.document_hash).text(r.document_json);
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, UpsertUiArtifactData& op) {
  const auto& r = op.row;
  constexpr std::string_view sql =
      "INSERT INTO ui_artifact_data (\n"
      "id, artifact_id, owner_user_id, binding_id, content_type,\n"
      "data_json, data_hash, created_at, updated_at\n"
      ")\n"
      "SELECT ?, a.id, ?, ?, 'application/json', ?, ?, datetime('now'), datetime('now')\n"
      "FROM ui_artifacts a\n"
      "WHERE a.id = ?\n"
      "AND ((? IS NULL AND a.owner_user_id IS NULL) OR a.owner_user_id = ?)\n"
      "ON CONFLICT(artifact_id, binding_id) DO UPDATE SET\n"
      "id = excluded.id,\n"
      "data_json = excluded.data_json,\n"
      "data_hash = excluded.data_hash,\n"
      "updated_at = datetime('now')\n"
      "WHERE ((ui_artifact_data.owner_user_id IS NULL AND excluded.owner_user_id IS NULL)\n"
      "OR ui_artifact_data.owner_user_id = excluded.owner_user_id)";
  return run_bound(conn, sql, [&](Binder& b) {
    b.text(r.id).text(r.owner_user_id).text(r.binding_id).text(r.data_json).text(r.data_hash);
    b.text(r.artifact_id).text(r.owner_user_id).text(r.owner_user_id);
  });
}

Result<std::uint64_t> run(sqlite::Connection& conn, DeleteUiArtifact& op) {
  return run_bound(conn,
                   "DELETE FROM ui_artifacts\n"
                   "WHERE id = ?\n"
                   "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)",
                   [&](Binder& b) { b.text(op.id).text(op.owner_user_id).text(op.owner_user_id); });
}

// Makes the row its capability's one current snapshot; inside a transaction.
Result<std::uint64_t> store_snapshot(sqlite::Connection& conn, const ToolCapabilitySnapshotRow& r) {
  auto cleared = run_bound(conn,
                           "UPDATE tool_capability_snapshots SET is_current = 0\n"
                           "WHERE capability_id = ? AND is_current = 1",
                           [&](Binder& b) { b.text(r.capability_id); });
  if (!cleared) return cleared;
  auto stored = run_bound(conn,
                          "INSERT INTO tool_capability_snapshots (\n"
                          "capability_id, capability_version, schema_hash, llm_alias, source_tag,\n"
                          "availability, descriptor_json, node_json, is_current, first_seen_at, last_seen_at\n"
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'))\n"
                          "ON CONFLICT(capability_id, capability_version, schema_hash) DO UPDATE SET\n"
                          "llm_alias = excluded.llm_alias,\n"
                          "source_tag = excluded.source_tag,\n"
                          "availability = excluded.availability,\n"
                          "descriptor_json = excluded.descriptor_json,\n"
                          "node_json = excluded.node_json,\n"
                          "is_current = 1,\n"
                          "last_seen_at = datetime('now')",
                          [&](Binder& b) {
                            b.text(r.capability_id).text(r.capability_version).text(r.schema_hash).text(r.llm_alias);
                            b.text(r.source_tag).text(r.availability).text(r.descriptor_json).text(r.node_json);
                          });
  if (!stored) return stored;
  return 0;
}

Result<std::uint64_t> run(sqlite::Connection& conn, UpsertToolCapabilitySnapshot& op) {
  return in_transaction(conn, "BEGIN IMMEDIATE", [&] { return store_snapshot(conn, op.row); });
}

Result<std::uint64_t> run(sqlite::Connection& conn, UpsertToolCapabilitySnapshots& op) {
  if (op.rows.empty()) return 0;
  return in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Result<std::uint64_t> {
    for (const auto& row : op.rows)
      if (auto stored = store_snapshot(conn, row); !stored) return stored;
    return 0;
  });
}

// An answer whose receiver is gone is dropped; a failure nobody waits for
// (a write sent behind) is logged, as it would otherwise go unseen.
template <typename T>
void answer(typename Reply<T>::Sender& reply, Result<std::uint64_t> result) {
  std::optional<OrvaneError> unseen;
  bool delivered = false;
  if (!result) unseen = result.error();
  if constexpr (std::is_void_v<T>) {
    if (result) delivered = reply.send(Result<void>{});
    else delivered = reply.send(fail(std::move(result.error())));
  } else {
    delivered = reply.send(std::move(result));
  }
  if (unseen && !delivered)
    logging::warn(kWriteActorLogTarget, "write-actor 写入失败，无人等待结果", {{"error", unseen->detail()}});
}

void answer(WriteOp& op, Result<std::uint64_t> result) {
  std::visit(
      [&](auto& kind) {
        if constexpr (std::is_same_v<decltype(kind.reply), Count>)
          answer<std::uint64_t>(kind.reply, std::move(result));
        else answer<void>(kind.reply, std::move(result));
      },
      op);
}

Result<std::uint64_t> run(sqlite::Connection& conn, WriteOp& op) {
  return std::visit([&](auto& kind) { return run(conn, kind); }, op);
}

// Raw statements other than plain reads and writes (PRAGMA, VACUUM,
// transaction control) do not belong inside another transaction.
bool runs_in_a_group(const WriteOp& op) {
  const std::string* sql = nullptr;
  if (const auto* raw = std::get_if<ExecRawWithParams>(&op)) sql = &raw->sql;
  if (const auto* raw = std::get_if<ExecRawWithParamsCount>(&op)) sql = &raw->sql;
  if (sql == nullptr) return true;
  static constexpr std::array<std::string_view, 6> kPlain{"INSERT", "UPDATE", "DELETE", "REPLACE", "WITH", "SELECT"};
  return std::find(kPlain.begin(), kPlain.end(), first_keyword(*sql)) != kPlain.end();
}

struct Actor {
  // A committed (or failed) operation whose answer is not given yet.
  struct Unanswered {
    std::shared_ptr<WriteOp> op;
    Result<std::uint64_t> result;
  };

  sqlite::Connection conn;
  AfterCommit after_commit;
  std::vector<Unanswered> unanswered;

  void committed() {
    if (after_commit) after_commit();
  }

  // Gives every held answer, in order; each caller resumes on its own executor.
  void give_answers() {
    for (auto& u : unanswered) answer(*u.op, std::move(u.result));
    unanswered.clear();
  }

  // One operation in its own transaction, or none.
  void execute_alone(std::shared_ptr<WriteOp> op) {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");  // a stray transaction is never joined
    auto result = run(conn, *op);
    // Whatever failed, never let the next operation join a half-done
    // transaction (a failed COMMIT can leave one open).
    if (!result && conn.in_transaction()) (void)conn.execute("ROLLBACK");
    if (result) committed();
    unanswered.push_back({std::move(op), std::move(result)});
  }

  // Several operations in one transaction, answered after its COMMIT. When
  // one fails, or the COMMIT does, the group is rolled back and each runs
  // again alone, so every operation gets the answer it would have had alone.
  // The results wait in `unanswered` itself (no vector of their own per commit).
  void execute_group(std::span<const std::shared_ptr<WriteOp>> ops) {
    const auto held = unanswered.size();
    bool ok = conn.execute("BEGIN IMMEDIATE").has_value();
    for (std::size_t i = 0; ok && i < ops.size(); ++i) {
      unanswered.push_back({ops[i], run(conn, *ops[i])});
      ok = unanswered.back().result.has_value();
    }
    if (ok) ok = conn.execute("COMMIT").has_value();
    if (!ok) {
      if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
      unanswered.erase(unanswered.begin() + static_cast<std::ptrdiff_t>(held), unanswered.end());
      for (const auto& op : ops) execute_alone(op);
      return;
    }
    committed();
  }
};

// Copies every committed page from the log into the database file and
// empties the log, so the file alone holds all data once the actor is gone.
void checkpoint_on_exit(sqlite::Connection& conn) {
  if (auto done = conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); !done)
    logging::warn(kWriteActorLogTarget, "write-actor 退出前检查点失败", {{"error", done.error().detail()}});
}

runtime::Task<void> actor_loop(std::shared_ptr<Queue> queue, Actor actor,
                               std::shared_ptr<std::promise<void>> stopped) {
  logging::info(kWriteActorLogTarget, "write-actor 启动");
  struct CloseOnExit {  // also when the runtime drops the task unfinished
    Queue& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{*queue};
  std::vector<std::shared_ptr<WriteOp>> group;
  // Nothing else is queued: the answers go out before the actor waits.
  const auto answer_as_it_parks = [&actor] { actor.give_answers(); };
  while (auto first = co_await queue->receive(answer_as_it_parks)) {
    actor.give_answers();
    // What queued while the last transaction ran joins this one; an
    // operation that must run alone ends the group and runs after it.
    std::shared_ptr<WriteOp> alone;
    for (auto item = std::optional(std::move(*first)); item; item = queue->try_receive()) {
      if (!runs_in_a_group(**item)) {
        alone = std::move(*item);
        break;
      }
      group.push_back(std::move(*item));
      if (group.size() == kGroupLimit) break;
    }
    if (group.size() == 1) actor.execute_alone(std::move(group.front()));
    else if (group.size() > 1) actor.execute_group(group);
    group.clear();
    if (alone) {
      actor.give_answers();
      actor.execute_alone(std::move(alone));
    }
  }
  actor.give_answers();
  checkpoint_on_exit(actor.conn);
  logging::info(kWriteActorLogTarget, "write-actor 退出");
  actor.conn.close();
  stopped->set_value();
}

}  // namespace

// Shared by every copy of one WriteTx; its end is the end of the senders,
// and it waits for the actor's thread to finish what was queued.
struct WriteTx::Handle {
  Handle(std::shared_ptr<Queue> q, std::shared_future<void> s) : queue(std::move(q)), stopped(std::move(s)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    queue->close();
    if (!thread.joinable()) return;
    // Dropped by something the actor itself ran: it cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }

  std::shared_ptr<Queue> queue;
  std::shared_future<void> stopped;  // ready once the actor has closed its connection
  std::thread thread;
};

bool WriteTx::close_and_wait(std::chrono::milliseconds limit) const {
  handle_->queue->close();
  return handle_->stopped.wait_for(limit) == std::future_status::ready;
}

// g++ 12 misreports the coroutine frame's own operator delete here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> WriteTx::send(WriteOp op) const {
  auto queue = handle_->queue;
  auto item = std::make_shared<WriteOp>(std::move(op));
  if (!co_await queue->send(std::move(item))) co_return fail(OrvaneError::write_actor_closed());
  co_return Result<void>{};
}
#pragma GCC diagnostic pop

// The actor waits on the disk (a slow sync, a busy database) on a thread of
// its own, so no runtime worker is held meanwhile. Its waits on the queue and
// its answers go through the same primitives as any task's: a caller resumes
// on its own executor.
WriteTx spawn_write_actor(sqlite::Connection conn, AfterCommit after_commit) {
  auto queue = std::make_shared<Queue>(kQueueCapacity);
  auto stopped = std::make_shared<std::promise<void>>();
  auto handle = std::make_shared<WriteTx::Handle>(queue, stopped->get_future().share());
  auto context = std::make_shared<asio::io_context>(1);
  asio::co_spawn(*context,
                 actor_loop(queue, Actor{std::move(conn), std::move(after_commit), {}}, std::move(stopped)),
                 asio::detached);
  // run() returns once the actor has ended and nothing of it is left to run.
  handle->thread = std::thread([context] {
    pthread_setname_np(pthread_self(), "write-actor");
    context->run();
  });
  return WriteTx(std::move(handle));
}

bool is_safe_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_allowed_static_sql(std::string_view sql) {
  const auto word = first_keyword(sql);
  return word == "CREATE" || word == "ALTER" || word == "DROP";
}

}  // namespace orvane::storage::write_actor
