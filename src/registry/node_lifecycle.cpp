/*
 * Carries out each command on a row of user_nodes as a chain of awaited steps: a read that finds
 * the node, a change to its row, for some commands an event row, and an audit record. A step
 * starts only when the one before it succeeded, and the first error ends the command. Reads borrow
 * a pooled connection, while updates, events and audits go through the storage writer. Confirming
 * and enabling leave just an audit record; demotion, marking broken, deprecation and an accepted
 * promotion also add a row to node_lifecycle_events.
 */
#include "registry/node_lifecycle.hpp"

#include "registry/maturity_promoter.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"

namespace orvane::registry::node_lifecycle {

namespace {

using contracts::node_lifecycle::NodeMaturity;
using contracts::node_lifecycle::PromotionDecision;
using nlohmann::json;
using scripts::user_nodes::exec_with_params;
using scripts::user_nodes::write_audit;

// An absent maturity becomes JSON null rather than an empty text, so the event row can tell "not
// given" from a level.
json maturity_json(std::optional<NodeMaturity> maturity) {
  return maturity ? json(std::string(contracts::node_lifecycle::as_str(*maturity))) : json(nullptr);
}

// Appends one event row. The parameters are positional: they are pushed in the order of the column
// list below, so a column added or moved there needs the same change here, or values land in the
// wrong columns. The event gets a fresh id and its own time, the actor is the fixed text "user",
// and metadata is null.
runtime::Task<Text> write_lifecycle(storage::StorageEngine& storage, std::string node_id, std::string event_type,
                                    std::optional<NodeMaturity> from, std::optional<NodeMaturity> to,
                                    std::optional<std::string> reason) {
  std::vector<json> params;
  params.emplace_back(util::new_uuid_v4());
  params.emplace_back(std::move(node_id));
  params.emplace_back(std::move(event_type));
  params.push_back(maturity_json(from));
  params.push_back(maturity_json(to));
  params.push_back(reason ? json(*reason) : json(nullptr));
  params.emplace_back("user");
  params.emplace_back(util::now_rfc3339_offset());
  params.emplace_back(nullptr);
  co_return co_await exec_with_params(
      storage.writer(),
      "INSERT INTO node_lifecycle_events (event_id, node_id, event_type, from_maturity, to_maturity, reason, actor, "
      "occurred_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::move(params));
}

// The first column of the node's row: nothing when there is no row; the
// database error's own text on failure.
runtime::Task<std::expected<std::optional<std::optional<std::string>>, std::string>> read_column(
    storage::StorageEngine& storage, std::string sql, const std::string& node_id) {
  // The lease is declared before the statement, so the statement is destroyed first and the
  // connection is still held at that point.
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return std::unexpected(lease.error().display());
  auto statement = lease->connection().prepare(sql);
  if (!statement) co_return std::unexpected(statement.error().detail());
  // Parameters are numbered from 1, while the column read at the end is numbered from 0.
  if (auto bound = statement->bind_text(1, node_id); !bound) co_return std::unexpected(bound.error().detail());
  auto row = statement->step();
  if (!row) co_return std::unexpected(row.error().detail());
  // The two optionals mean different things: an empty outer one says there is no row, an empty
  // inner one says the row is there but its column is NULL.
  if (!*row) co_return std::optional<std::optional<std::string>>{};
  co_return std::optional<std::optional<std::string>>(statement->column_optional_text(0));
}

// Finds the level whose text equals the stored one exactly. A NULL column or an unknown text gives
// no level instead of an error, so an odd stored value does not stop a demotion.
std::optional<NodeMaturity> parse_maturity(const std::optional<std::string>& text) {
  for (auto m : {NodeMaturity::Experimental, NodeMaturity::Beta, NodeMaturity::Production, NodeMaturity::MandatoryHuman})
    if (text == contracts::node_lifecycle::as_str(m)) return m;
  return std::nullopt;
}

// Names the audit event for a decision. Whatever is not pending, accepted or declined is recorded
// as blocked.
std::string_view decision_action(PromotionDecision decision) {
  switch (decision) {
    case PromotionDecision::Pending: return "maturity_promotion_offered";
    case PromotionDecision::Accepted: return "maturity_promotion_accepted";
    case PromotionDecision::Declined: return "maturity_promotion_declined";
    default: return "maturity_promotion_blocked";
  }
}

std::string missing_node(const std::string& id) { return "节点 " + id + " 不存在"; }

// Every action on a node first finds it: one on a missing node writes nothing.
runtime::Task<Text> require_node(storage::StorageEngine& storage, const std::string& node_id) {
  auto row = co_await read_column(storage, "SELECT EXISTS(SELECT 1 FROM user_nodes WHERE id = ?)", node_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // SELECT EXISTS gives a row even for an unknown id, so the missing node shows as the text "0"
  // and not as an absent row.
  if (!*row || **row != "1") co_return std::unexpected(missing_node(node_id));
  co_return Text{};
}

}  // namespace

// Confirming again succeeds too: it renews updated_at and writes another audit record. The enabled
// flag is left as it was.
runtime::Task<Text> confirm_user_node(storage::StorageEngine& storage, std::string node_id) {
  if (auto found = co_await require_node(storage, node_id); !found) co_return found;
  std::vector<json> params(1, json(node_id));
  auto updated = co_await exec_with_params(
      storage.writer(), "UPDATE user_nodes SET confirmed_by_user = 1, updated_at = datetime('now') WHERE id = ?",
      std::move(params));
  if (!updated) co_return updated;
  json detail = json::object();
  detail["node_id"] = node_id;
  co_return co_await write_audit(storage.writer(), "script_node_confirmed", std::move(detail));
}

runtime::Task<Text> set_user_node_enabled(storage::StorageEngine& storage, std::string node_id, bool enabled) {
  // One read answers two questions: whether the node exists, and whether the user has confirmed
  // it.
  auto row = co_await read_column(storage, "SELECT confirmed_by_user FROM user_nodes WHERE id = ?", node_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(missing_node(node_id));
  // Confirmation is asked for only when turning a node on; an unconfirmed node can still be turned
  // off.
  if (enabled && **row == "0") co_return std::unexpected("请先确认节点，再启用");
  std::vector<json> params;
  params.emplace_back(enabled ? 1 : 0);
  params.emplace_back(node_id);
  auto updated = co_await exec_with_params(
      storage.writer(), "UPDATE user_nodes SET enabled = ?, updated_at = datetime('now') WHERE id = ?",
      std::move(params));
  if (!updated) co_return updated;
  json detail = json::object();
  detail["enabled"] = enabled;
  detail["node_id"] = node_id;
  co_return co_await write_audit(storage.writer(), enabled ? "script_node_enabled" : "script_node_disabled",
                                 std::move(detail));
}

// Saves the decision first and audits it afterwards, so a decision that could not be saved leaves
// no audit record from here.
runtime::Task<Text> handle_promotion_decision(storage::StorageEngine& storage, std::string node_id,
                                              PromotionDecision decision) {
  if (auto found = co_await require_node(storage, node_id); !found) co_return found;
  auto persisted = co_await maturity_promoter::persist_decision(storage, node_id, decision);
  if (!persisted) co_return std::unexpected(persisted.error().display());
  json detail = json::object();
  detail["decision"] = std::string(contracts::node_lifecycle::display(decision));
  detail["node_id"] = node_id;
  auto audited = co_await write_audit(storage.writer(), std::string(decision_action(decision)), std::move(detail));
  if (!audited) co_return audited;
  // The other decisions end with the audit record; only acceptance goes on to a lifecycle event.
  if (decision != PromotionDecision::Accepted) co_return Text{};
  std::optional<std::string> reason("user-accepted promotion offer");
  // This is the last use of node_id, which is why it may be moved here and not in the calls above.
  co_return co_await write_lifecycle(storage, std::move(node_id), "promoted", std::nullopt, std::nullopt,
                                     std::move(reason));
}

runtime::Task<Text> demote_node(storage::StorageEngine& storage, std::string node_id, NodeMaturity target,
                                std::string reason) {
  // The old maturity must be read before the update, which overwrites the only copy this function
  // can report as "from".
  auto row = co_await read_column(storage, "SELECT maturity FROM user_nodes WHERE id = ?", node_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(missing_node(node_id));
  // A node whose maturity is NULL can still be demoted; its old level is then reported as null.
  std::optional<std::string> stored = *row ? **row : std::nullopt;
  std::string target_text(contracts::node_lifecycle::as_str(target));
  std::vector<json> params;
  params.emplace_back(target_text);
  params.emplace_back(node_id);
  auto updated = co_await exec_with_params(storage.writer(), "UPDATE user_nodes SET maturity = ? WHERE id = ?",
                                           std::move(params));
  if (!updated) co_return updated;
  // The event takes the parsed level and the audit below the raw text. For a stored text that
  // matches no level, the event says null while the audit still shows what was there.
  auto event = co_await write_lifecycle(storage, node_id, "demoted", parse_maturity(stored), target, reason);
  if (!event) co_return event;
  json detail = json::object();
  detail["from"] = stored ? json(*stored) : json(nullptr);
  detail["node_id"] = node_id;
  detail["reason"] = reason;
  detail["to"] = target_text;
  co_return co_await write_audit(storage.writer(), "node_demoted", std::move(detail));
}

// Being broken is kept in compliance_status; the update touches neither the enabled flag nor the
// maturity. The reason goes into the event and the audit, not into the node's row.
runtime::Task<Text> mark_node_broken(storage::StorageEngine& storage, std::string node_id, std::string reason) {
  if (auto found = co_await require_node(storage, node_id); !found) co_return found;
  std::vector<json> params(1, json(node_id));
  auto updated = co_await exec_with_params(storage.writer(),
                                           "UPDATE user_nodes SET compliance_status = 'invalid' WHERE id = ?",
                                           std::move(params));
  if (!updated) co_return updated;
  auto event = co_await write_lifecycle(storage, node_id, "broken", std::nullopt, std::nullopt, reason);
  if (!event) co_return event;
  json detail = json::object();
  detail["node_id"] = node_id;
  detail["reason"] = reason;
  co_return co_await write_audit(storage.writer(), "node_broken", std::move(detail));
}

runtime::Task<Text> deprecate_node(storage::StorageEngine& storage, std::string node_id) {
  if (auto found = co_await require_node(storage, node_id); !found) co_return found;
  // The time is taken once, so the row and the audit record carry the same deprecated_at. The
  // event row takes its own, slightly later time. Deprecating again replaces the earlier time and
  // adds another event.
  std::string now = util::now_rfc3339_offset();
  std::vector<json> params;
  params.emplace_back(now);
  params.emplace_back(node_id);
  auto updated = co_await exec_with_params(storage.writer(), "UPDATE user_nodes SET deprecated_at = ? WHERE id = ?",
                                           std::move(params));
  if (!updated) co_return updated;
  std::optional<std::string> reason("user-deprecated");
  auto event = co_await write_lifecycle(storage, node_id, "deprecated", std::nullopt, std::nullopt, std::move(reason));
  if (!event) co_return event;
  json detail = json::object();
  detail["deprecated_at"] = now;
  detail["node_id"] = node_id;
  co_return co_await write_audit(storage.writer(), "node_deprecated", std::move(detail));
}

}  // namespace orvane::registry::node_lifecycle
