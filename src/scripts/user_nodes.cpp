/*
 * Loads, validates, saves and runs user nodes, reading through the pool and writing through the
 * write actor. A run loads the stored manifest, checks the input and the node's state, and hands
 * both to the script engine or the rule engine. Its result then goes to an audit row, to the
 * review queue, which needs the audit id, and to the execution tracker, in that order on success.
 * Saving decides between insert and update by what is already stored, and withdraws confirmation
 * when the node's behaviour may have changed. Errors become display texts at the edge of the
 * public coroutines.
 */
#include "scripts/user_nodes.hpp"

#include <chrono>

#include "platform/shell.hpp"
#include "registry/execution_tracker.hpp"
#include "rule/engine.hpp"
#include "scripts/content_hash.hpp"
#include "scripts/quickjs_executor.hpp"
#include "scripts/review_queue.hpp"
#include "storage/engine.hpp"
#include "util/json_reader.hpp"
#include "util/uuid.hpp"

namespace orvane::scripts::user_nodes {

namespace {

using manifest::UserNodeKind;
using manifest::UserNodeManifest;
using nlohmann::json;
namespace wa = storage::write_actor;

constexpr double kMinScore = 0.3;
constexpr std::size_t kMaxInputDepth = 1000;

// Uses the steady clock, so an adjustment of the system time during a run can't produce a negative
// or inflated duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Deeper than `limit` levels of arrays and objects; walked without recursion,
// since the hash and both engines recurse over the value.
bool deeper_than(const json& value, std::size_t limit) {
  // The top value has depth 1 and scalars don't count. With a limit of 1000, a thousand nested
  // arrays pass, even with a number in the innermost, and one more array is refused.
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    if (!at->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *at) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// Gives a failed run the same shape as a successful one, so the audit and review code can handle
// both. Fields not set here keep the defaults of ExecResult.
executor::ExecResult failed_exec_result(std::string input_hash, const std::string& failure) {
  executor::ExecResult out;
  out.input_hash = std::move(input_hash);
  out.output = json{{"error", failure}, {"kind", "execution_failed"}};
  auto hash = hash_json(out.output);
  // A hash of fixed text stands in if the output can't be hashed, so building this record can't
  // itself fail for that reason.
  out.output_hash = hash ? *hash : hash_str("{\"kind\":\"execution_failed\"}");
  return out;
}

// Returns the generated id because the review item refers to it. A successful run passes no error,
// which is bound as a JSON null.
runtime::Task<TextResult<std::string>> insert_script_audit(const wa::WriteTx& tx, std::string node_id,
                                                           std::string input_hash, const executor::ExecResult& result,
                                                           std::string routed_to, std::optional<std::string> error) {
  std::string audit_id = util::new_uuid_v4();
  // The values are bound by position, so their order must match the column list of the statement
  // below; the two have to be changed together.
  std::vector<json> params{audit_id,
                           std::move(node_id),
                           std::move(input_hash),
                           result.duration_ms,
                           result.fuel_used,
                           result.mem_peak_kb,
                           result.output_hash,
                           std::move(routed_to),
                           error ? json(*error) : json(nullptr)};
  auto done = co_await exec_with_params(
      tx,
      "INSERT INTO script_audit (id, node_id, input_hash, duration_ms, fuel_used, mem_peak_kb, output_hash, routed_to, "
      "error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return audit_id;
}

// Carries the engine's name next to its result, so later steps can report it without looking at
// the node kind again.
struct NodeRun {
  executor::ExecResult result;
  std::string executor;
};

// The node is held by reference across a suspension, so the caller must keep the manifest alive
// until this task finishes; execute_user_node does so through its loaded value. The input is taken
// by value and can be moved into the script engine.
runtime::Task<Result<NodeRun>> run_user_node(runtime::Runtime& rt, const UserNodeManifest& node, json input) {
  if (node.kind == UserNodeKind::Script) {
    quickjs_executor::QuickJsExecutor engine(rt);
    auto result = co_await engine.execute(node, std::move(input), ExecLimits{});
    if (!result) co_return fail(result.error());
    co_return NodeRun{std::move(*result), std::string(quickjs_executor::kExecutorName)};
  }
  // Rule nodes run synchronously inside this coroutine, with no suspension until the result is
  // ready.
  auto result = execute_dsl_node(node, input);
  if (!result) co_return fail(result.error());
  co_return NodeRun{std::move(*result), std::string(kDslExecutorName)};
}

// Column numbers follow the SELECT in load_user_node_manifest_optional. Inserting a column there
// shifts every later index here.
Result<UserNodeManifest> read_row(storage::sqlite::Statement& row) {
  UserNodeManifest m;
  m.id = row.column_text(0);
  m.name = row.column_text(1);
  m.version = row.column_text(2);
  std::string kind = row.column_text(3);
  // An unknown kind fails the load instead of falling back to a default, which would send the
  // source to the wrong engine.
  if (kind == "dsl") m.kind = UserNodeKind::Dsl;
  else if (kind == "script") m.kind = UserNodeKind::Script;
  else return fail(OrvaneError::other("未知节点类型: " + kind));
  m.source = row.column_text(4);
  // Schemas are stored as text and parsed again here; if either isn't valid JSON, the whole row is
  // refused.
  for (auto [column, out] : {std::pair{5, &m.inputs_schema}, std::pair{6, &m.outputs_schema}}) {
    auto parsed = util::parse_strict(row.column_text(column));
    if (!parsed) return fail(OrvaneError::other(parsed.error().detail()));
    *out = std::move(*parsed);
  }
  // A NULL description becomes an empty string, so the row loads, but the manifest check later
  // refuses it as blank.
  m.description = row.column_optional_text(7).value_or("");
  m.generated_by = row.column_text(8);
  m.confirmed_by_user = row.column_int64(9) != 0;
  m.enabled = row.column_int64(10) != 0;
  m.created_at = manifest::parse_db_time(row.column_text(11));
  m.updated_at = manifest::parse_db_time(row.column_text(12));
  return m;
}

}  // namespace

// The builder moves the statement and the values out of this coroutine's frame, which stays alive
// while the request is awaited. Failures are flattened to their display text.
runtime::Task<Text> exec_with_params(const wa::WriteTx& tx, std::string sql, std::vector<json> params) {
  auto done = co_await wa::request<void>(
      tx, [&](wa::Done reply) { return wa::ExecRawWithParams{std::move(sql), std::move(params), std::move(reply)}; });
  if (!done) co_return std::unexpected(done.error().display());
  co_return Text{};
}

runtime::Task<Text> write_audit(const wa::WriteTx& tx, std::string action, json detail) {
  auto done = co_await wa::request<void>(
      tx, [&](wa::Done reply) { return wa::InsertAuditLog{std::move(action), std::move(detail), std::move(reply)}; });
  if (!done) co_return std::unexpected(done.error().display());
  co_return Text{};
}

runtime::Task<TextResult<std::optional<UserNodeManifest>>> load_user_node_manifest_optional(
    storage::read_pool::ReadPool& pool, std::string id) {
  // The lease is declared before the statement and so is destroyed after it, which keeps the
  // connection held for as long as the statement exists.
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(lease.error().display());
  auto statement = lease->connection().prepare(
      "SELECT id, name, version, kind, source, inputs_schema, outputs_schema, description, generated_by, "
      "confirmed_by_user, enabled, created_at, updated_at FROM user_nodes WHERE id = ?");
  if (!statement) co_return std::unexpected(statement.error().display());
  if (auto bound = statement->bind_text(1, id); !bound) co_return std::unexpected(bound.error().display());
  auto row = statement->step();
  if (!row) co_return std::unexpected(row.error().display());
  // A missing row is a success with an empty optional. That lets save_user_node treat it as a new
  // node, while execute_user_node turns it into an error.
  if (!*row) co_return std::optional<UserNodeManifest>{};
  auto node = read_row(*statement);
  if (!node) co_return std::unexpected(node.error().display());
  co_return std::optional<UserNodeManifest>(std::move(*node));
}

// Runs the same check that saving and running use, but keeps the individual problems. "problems"
// is present only when the check failed.
nlohmann::ordered_json validate_user_node(const UserNodeManifest& node) {
  auto checked = manifest::check_manifest(node);
  nlohmann::ordered_json out;
  out["ok"] = checked.has_value();
  out["kind"] = manifest::as_str(node.kind);
  out["warnings"] = nlohmann::ordered_json::array();
  if (checked) return out;
  // ordered_json keeps its members in a vector, so adding another key to out while this reference
  // is in use could leave it dangling.
  auto& problems = out["problems"] = nlohmann::ordered_json::array();
  for (const auto& problem : checked.error().problems) {
    nlohmann::ordered_json entry;
    entry["code"] = problem.code;
    entry["line"] = problem.line ? nlohmann::ordered_json(*problem.line) : nlohmann::ordered_json(nullptr);
    entry["subject"] = problem.subject;
    problems.push_back(std::move(entry));
  }
  return out;
}

// The manifest is checked before the database is touched. The confirmation flags and times of the
// incoming node are not used: a new row starts unconfirmed and disabled, and an overwrite derives
// its flags from the stored row.
runtime::Task<Text> save_user_node(storage::StorageEngine& storage, UserNodeManifest node, bool allow_overwrite) {
  if (auto checked = manifest::validate_manifest(node); !checked) co_return std::unexpected(checked.error().display());
  auto stored = co_await load_user_node_manifest_optional(storage.pool(), node.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string kind(manifest::as_str(node.kind));
  const auto& tx = storage.writer();
  bool created = !stored->has_value();
  if (created) {
    std::vector<json> row{node.id, node.name, node.version, kind, node.source, node.inputs_schema.dump(),
                          node.outputs_schema.dump(), node.description, node.generated_by};
    auto inserted = co_await exec_with_params(
        tx,
        "INSERT INTO user_nodes (id, name, version, kind, source, inputs_schema, outputs_schema, description, "
        "generated_by, confirmed_by_user, enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, "
        "datetime('now'), datetime('now'))",
        std::move(row));
    if (!inserted) co_return inserted;
    // Only creation records a lifecycle event, and only after the node's row was inserted; an
    // overwrite leaves just the audit entry at the end.
    std::vector<json> event_row{json(util::new_uuid_v4()), json(node.id), json(std::string("created")),
                                json(std::string("user node saved")),
                                json(util::now_rfc3339_offset())};
    auto event = co_await exec_with_params(
        tx,
        "INSERT INTO node_lifecycle_events (event_id, node_id, event_type, from_maturity, to_maturity, reason, actor, "
        "occurred_at, metadata) VALUES (?, ?, ?, NULL, NULL, ?, 'user', ?, NULL)",
        std::move(event_row));
    if (!event) co_return event;
  } else {
    // Without explicit consent an existing id is refused before anything is written.
    if (!allow_overwrite) co_return std::unexpected("节点 ID 已存在；如果你要覆盖保存，请显式确认");
    const UserNodeManifest& old = **stored;
    bool changed = manifest::material_fields_changed(old, node);
    // Approval belongs to the content that was approved. Renaming a confirmed, enabled node keeps
    // 1 and 1; editing its source writes 0 and 0, so the user has to confirm and enable it again
    // before it runs. A flag that was off is never switched on here.
    int confirmed = !changed && old.confirmed_by_user ? 1 : 0;
    int enabled = !changed && old.enabled ? 1 : 0;
    // The id comes last because it fills the placeholder of the WHERE clause.
    std::vector<json> row{node.name, node.version, kind, node.source, node.inputs_schema.dump(),
                          node.outputs_schema.dump(), node.description, node.generated_by, confirmed, enabled, node.id};
    auto updated = co_await exec_with_params(
        tx,
        "UPDATE user_nodes SET name = ?, version = ?, kind = ?, source = ?, inputs_schema = ?, outputs_schema = ?, "
        "description = ?, generated_by = ?, confirmed_by_user = ?, enabled = ?, updated_at = datetime('now') WHERE id "
        "= ?",
        std::move(row));
    if (!updated) co_return updated;
  }
  json detail = json::object();
  detail["created"] = created;
  detail["kind"] = kind;
  detail["node_id"] = node.id;
  co_return co_await write_audit(tx, "script_node_saved", std::move(detail));
}

// Doesn't look at the confirmed or enabled flags; execute_user_node tests those before it gets
// here.
Result<executor::ExecResult> execute_dsl_node(const UserNodeManifest& node, const json& input) {
  auto start = std::chrono::steady_clock::now();
  auto input_text = compact_json(input);
  if (!input_text) return fail(input_text.error());
  // The limit applies to the bytes of the compact text, so whitespace in the caller's original
  // JSON doesn't count. Exactly 10,485,760 bytes are accepted.
  if (input_text->size() > kMaxPayloadBytes) return fail(OrvaneError::invalid_input("payload 超过 10MB 限额"));
  auto rules = manifest::parse_dsl_rules(node);
  if (!rules) return fail(rules.error());
  contracts::NodeInput node_input{node.id, "user_node", std::chrono::system_clock::now(), input};
  auto matches = rule::DefaultRuleEngine(kMinScore).evaluate(node_input, *rules);
  if (!matches) return fail(matches.error());
  executor::ExecResult out;
  // Only the first match in the engine's order supplies the output. No match is still a successful
  // run: its fixed "no_rule_matched" object is audited and queued for review like any other
  // output.
  out.output = matches->empty()
                   ? json{{"matched", false}, {"reason", "no_rule_matched"}, {"matches", json::array()}}
                   : matches->front().action_payload;
  auto output_text = compact_json(out.output);
  if (!output_text) return fail(output_text.error());
  // Taken before hashing, so the duration covers serialising, rule parsing and matching, but not
  // the two hashes.
  out.duration_ms = elapsed_ms(start);
  out.input_hash = hash_str(*input_text);
  out.output_hash = hash_str(*output_text);
  out.notes = {"dsl rule engine"};
  return out;
}

// Refusals before the engine starts leave no trace: the audit row, review item and count are
// written only once run_user_node has returned.
runtime::Task<TextResult<nlohmann::ordered_json>> execute_user_node(runtime::Runtime& rt, platform::Shell& app,
                                                                    storage::StorageEngine& storage,
                                                                    std::string node_id, json input) {
  auto loaded = co_await load_user_node_manifest_optional(storage.pool(), node_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected("节点 " + node_id + " 不存在");
  const UserNodeManifest& node = **loaded;
  // Must stay ahead of hash_json, which recurses over the input and could exhaust the stack on
  // extreme nesting.
  if (deeper_than(input, kMaxInputDepth))
    co_return std::unexpected(OrvaneError::invalid_input("input 嵌套层级超过 1000").display());
  // Computed once here and used for the audit row of either outcome, so a failed run can still be
  // matched to its input.
  auto input_hash = hash_json(input);
  if (!input_hash) co_return std::unexpected(input_hash.error().display());
  // The stored manifest is checked again at each run, so a row that no longer meets the rules is
  // refused even if it was confirmed.
  if (auto checked = manifest::validate_manifest(node); !checked) co_return std::unexpected(checked.error().display());
  if (!node.confirmed_by_user) co_return std::unexpected("请先确认节点，再执行");
  if (!node.enabled) co_return std::unexpected("请先启用节点，再执行");

  const auto& tx = storage.writer();
  auto run = co_await run_user_node(rt, node, input);
  if (!run) {
    std::string failure = run.error().display();
    // The bookkeeping of a failed run never replaces its failure.
    (void)co_await registry::execution_tracker::record_execution(storage, node_id, std::nullopt, false);
    auto failed = failed_exec_result(*input_hash, failure);
    auto audit = co_await insert_script_audit(tx, node_id, *input_hash, failed, "review_queue", failure);
    // The review item needs the audit id, so it is skipped when the audit insert failed; the
    // caller gets the run's own failure either way.
    if (audit) (void)co_await review_queue::enqueue(tx, *audit, node_id, failed);
    co_return std::unexpected(std::move(failure));
  }

  // On the success path, unlike above, a bookkeeping error ends the call: the caller sees the
  // output only after the audit row, review item, count and log entry have all been accepted.
  auto audit = co_await insert_script_audit(tx, node_id, *input_hash, run->result, "review_queue", std::nullopt);
  if (!audit) co_return std::unexpected(std::move(audit.error()));
  auto review = co_await review_queue::enqueue(tx, *audit, node_id, run->result);
  if (!review) co_return std::unexpected(review.error().display());
  auto recorded = co_await registry::execution_tracker::record_execution(storage, node_id, run->result.output, true);
  if (!recorded) co_return std::unexpected(recorded.error().display());
  // Offers are not stored: the page hears of one now or at a later run.
  if (const auto* offer = std::get_if<registry::maturity_promoter::OfferUpgrade>(&*recorded))
    app.emit(registry::maturity_promoter::kOfferEvent, registry::maturity_promoter::offer_json(*offer, node.name));
  // The log entry holds identifiers and the engine name, not the output, which is kept in the
  // review item.
  json detail = json::object();
  detail["audit_id"] = *audit;
  detail["executor"] = run->executor;
  detail["node_id"] = node_id;
  detail["review_id"] = *review;
  auto logged = co_await write_audit(tx, "script_node_executed", std::move(detail));
  if (!logged) co_return std::unexpected(std::move(logged.error()));

  nlohmann::ordered_json answer;
  answer["node_id"] = node_id;
  answer["audit_id"] = *audit;
  answer["review_id"] = *review;
  answer["executor"] = run->executor;
  answer["status"] = "pending_review";
  // The output goes through text to become an ordered_json value, which keeps its members in the
  // order dump() wrote them.
  answer["output"] = nlohmann::ordered_json::parse(run->result.output.dump());
  co_return answer;
}

}  // namespace orvane::scripts::user_nodes
