// The write actor: one task that owns the only read-write connection and runs
// every write of the application in arrival order. Callers describe a change
// as a WriteOp carrying its one-shot reply and hand it to WriteTx::send; the
// bounded queue (4096) makes senders wait for room. It holds what a busy
// writer (a running agent's event rows) queues during one slow sync, so such
// a writer waits on the disk only when that is slower than 4096 writes a sync.
// Operations that queued while the last transaction ran are run together in
// one transaction (at most kGroupLimit), so a slow disk costs one sync per
// group rather than per operation. Every answer comes after the COMMIT that
// holds its change: an acknowledged write is on disk, and a crash loses only
// unanswered ones, a group whole. When one operation of a group fails, the
// group is rolled back and its operations run again one by one, so each gets
// the answer it would have had alone. Answers go out when the actor next
// looks at its queue, at the latest just before it waits (no caller waits
// behind a further transaction for it); each caller resumes on its own
// executor. The actor runs on a thread of its own, so a slow sync holds no
// runtime worker. Raw statements that are not plain reads or writes (PRAGMA,
// VACUUM, transaction control) always run alone.
// The typed kinds run fixed SQL; the generic kinds run code-given SQL with "?"
// parameters; table and column names pass the identifier check. Between
// transactions the connection is never inside one.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::storage::write_actor {

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kGroupLimit = 4096;

// Runs on the actor after each commit, before its answers go out; tests and
// benchmarks stand in for a slow disk's sync with it.
using AfterCommit = std::function<void()>;

using Json = nlohmann::json;
// One-shot answers: nothing, or the number of rows changed; a sender dropped
// without an answer means the operation never ran.
template <typename T>
using Reply = runtime::Oneshot<Result<T>>;
using Done = Reply<void>::Sender;
using Count = Reply<std::uint64_t>::Sender;

struct NodeRuleRow {
  std::string id;
  std::string node_category;
  std::string rule_type;
  std::string name;
  Json match_conditions;
  Json action_payload;
  std::optional<Json> references;
  std::int32_t priority = 0;
  std::uint64_t hit_count = 0;  // stored as at most 9223372036854775807
  std::string created_by;
  bool confirmed_by_user = false;
};

struct UiArtifactRow {
  std::string id;
  std::optional<std::string> owner_user_id;
  std::string session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> workflow_id;
  std::int64_t schema_version = 1;
  std::string title;
  std::optional<std::string> summary;
  std::string status;
  std::int64_t sequence = 0;
  std::string document_hash;
  std::string document_json;
};

struct UiArtifactDataRow {
  std::string id;
  std::string artifact_id;
  std::optional<std::string> owner_user_id;
  std::string binding_id;
  std::string data_json;
  std::string data_hash;
};

struct ToolCapabilitySnapshotRow {
  std::string capability_id;
  std::string capability_version;
  std::string schema_hash;
  std::string llm_alias;
  std::optional<std::string> source_tag;
  std::string availability;  // "available", "unavailable" or "needs_review"
  std::string descriptor_json;
  std::string node_json;
};

using Statement = std::pair<std::string, std::vector<Json>>;

struct UpsertNodeRule { NodeRuleRow row; Done reply; };
struct BatchInsert { std::string table; std::vector<Json> rows; Done reply; };
struct RawSql { std::string sql; Done reply; };
struct ExecRawWithParams { std::string sql; std::vector<Json> params; Done reply; };
struct ExecRawWithParamsCount { std::string sql; std::vector<Json> params; Count reply; };
struct RecordNodeExecution {
  std::string node_id;
  std::optional<std::string> output_schema_hash;
  std::uint64_t history_limit = 5;
  Done reply;
};
struct ExecTransaction { std::vector<Statement> statements; Done reply; };
struct ExecTransactionChecked { std::vector<Statement> statements; std::vector<std::size_t> expect_changes; Done reply; };
struct InsertChatSession {
  std::string id;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::string adapter_kind;
  std::optional<std::string> adapter_session_id;
  Done reply;
};
struct TouchChatSession { std::string id; Done reply; };
struct AppendChatMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string message_kind;
  std::optional<Json> tool_calls;
  std::optional<Json> metadata;
  std::optional<Json> content_blocks;
  std::optional<Json> token_usage;
  std::optional<std::int64_t> reasoning_duration_ms;
  Done reply;
};
struct InsertAuditLog { std::string action; Json detail; Done reply; };
struct InsertApiCallLog { std::string endpoint; std::int32_t response_status = 0; std::int64_t latency_ms = 0; Done reply; };
struct UpsertUiArtifact { UiArtifactRow row; Count reply; };
struct UpsertUiArtifactData { UiArtifactDataRow row; Count reply; };
struct DeleteUiArtifact { std::string id; std::optional<std::string> owner_user_id; Count reply; };
struct UpsertToolCapabilitySnapshot { ToolCapabilitySnapshotRow row; Done reply; };
// Several snapshots in one transaction: all are stored or none.
struct UpsertToolCapabilitySnapshots { std::vector<ToolCapabilitySnapshotRow> rows; Done reply; };

using WriteOp = std::variant<UpsertNodeRule, BatchInsert, RawSql, ExecRawWithParams, ExecRawWithParamsCount,
                             RecordNodeExecution, ExecTransaction, ExecTransactionChecked, InsertChatSession,
                             TouchChatSession, AppendChatMessage, InsertAuditLog, InsertApiCallLog, UpsertUiArtifact,
                             UpsertUiArtifactData, DeleteUiArtifact, UpsertToolCapabilitySnapshot,
                             UpsertToolCapabilitySnapshots>;

// The sending side; copies are cheap and all feed the one actor. When the last
// copy goes, the actor runs what is queued and stops.
class WriteTx {
 public:
  // Waits for room, then enqueues. Fails with WriteActorClosed once the actor
  // has stopped; the operation (and its reply sender) is then dropped unrun.
  // Build the WriteOp as a named value (or use `request`): g++ 12 destroys a
  // temporary converted inside a co_await expression twice.
  runtime::Task<Result<void>> send(WriteOp op) const;

  // For the exit path: stops taking operations, lets the actor run what is
  // queued, checkpoint and close, and waits up to `limit` for that (false
  // when it did not finish in time). Later sends fail with WriteActorClosed.
  bool close_and_wait(std::chrono::milliseconds limit) const;

 private:
  friend WriteTx spawn_write_actor(sqlite::Connection conn, AfterCommit after_commit);
  struct Handle;
  explicit WriteTx(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// Starts the actor on a thread of its own with the connection the migrations
// ran on, and returns at once. The last WriteTx copy to go waits for the actor
// to run what is queued and stop.
WriteTx spawn_write_actor(sqlite::Connection conn, AfterCommit after_commit = {});

// Sends `op` built with a fresh reply and awaits the answer; a closed actor or
// a dropped reply is WriteActorClosed. (g++ 12 misreports the coroutine
// frame's own operator delete here, hence the pragma.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <typename T, typename Build>
runtime::Task<Result<T>> request(const WriteTx& tx, Build build) {
  auto reply = Reply<T>::create();
  if (auto sent = co_await tx.send(build(std::move(reply.first))); !sent)
    co_return fail(sent.error());
  auto answer = co_await reply.second.receive();
  if (!answer) co_return fail(OrvaneError::write_actor_closed());
  co_return std::move(*answer);
}

// Sends `op` built with a reply nobody waits for: the caller goes on at once,
// in order with every other write, and the actor logs the write's failure.
// Fails only when the actor has stopped.
template <typename Build>
runtime::Task<Result<void>> send_behind(const WriteTx& tx, Build build) {
  auto reply = Reply<void>::create();
  { auto unheard = std::move(reply.second); }  // gone before the actor can answer
  co_return co_await tx.send(build(std::move(reply.first)));
}
#pragma GCC diagnostic pop

bool is_safe_identifier(std::string_view text);
bool is_allowed_static_sql(std::string_view sql);

}  // namespace orvane::storage::write_actor
