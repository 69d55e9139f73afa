/*
 * Writes capability snapshots to the tool_capability_snapshots table and reads them back, with the
 * same checks in both directions. On the way in, checked_row compares identity, schema hash and
 * compiled node before a row goes to the storage writer. On the way out, queries return raw text
 * rows, and read_tool_capability_row parses and checks one row at a time, so callers can put that
 * work off until a capability is needed. Two further helpers compare a stored row with values in
 * memory without parsing it.
 */
#include "tools/capability/snapshot_store.hpp"

#include <unordered_set>

#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/migrations.hpp"
#include "storage/query.hpp"
#include "storage/sqlite.hpp"
#include "tools/capability/canonical_json.hpp"
#include "tools/capability/record_io.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::capability {

namespace {

constexpr std::string_view kTarget = "orvane::tools::capability";

// Ends inside the WHERE clause so that callers can append a further AND condition or an ORDER BY.
// The column order is the one row_of reads by index.
constexpr std::string_view kCurrentRows =
    "SELECT capability_id, capability_version, schema_hash, descriptor_json, node_json\n"
    "FROM tool_capability_snapshots WHERE is_current = 1";

StoredToolCapabilityRow row_of(storage::sqlite::Statement& stmt) {
  return {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3), stmt.column_text(4)};
}

// Compares the three values that a row also keeps in columns of its own, which lets
// read_tool_capability_row tie descriptor, node and row together.
bool same_identity(const ToolCapabilityDescriptorV1& d, const ExecutableToolNodeV1& n) {
  return d.capability_id == n.capability_id && d.capability_version == n.capability_version &&
         d.schema_hash == n.schema_hash;
}

// The row of a pair that passes the checks of the way in.
Result<storage::write_actor::ToolCapabilitySnapshotRow> checked_row(const ToolCapabilityDescriptorV1& descriptor,
                                                                     const ExecutableToolNodeV1& node) {
  // The cheap comparison comes first; hashing the schemas and compiling the node follow only for a
  // pair that agrees with itself. The first check that fails decides the error.
  if (!same_identity(descriptor, node))
    return fail(OrvaneError::validation("capability descriptor/node identity mismatch"));
  if (canonical_schema_hash(descriptor.input_schema, descriptor.output_schema) != descriptor.schema_hash)
    return fail(OrvaneError::validation("capability schema hash mismatch"));
  // The node must equal a fresh compilation in full. A descriptor changed without recompiling, for
  // example given a new alias, is refused here although its schema hash still matches.
  if (compile_executable_node(descriptor) != node)
    return fail(OrvaneError::validation("capability node is not the generated descriptor projection"));
  // Our writer cannot fail, so there is no serialization error to report.
  return storage::write_actor::ToolCapabilitySnapshotRow{
      .capability_id = descriptor.capability_id,
      .capability_version = descriptor.capability_version,
      .schema_hash = descriptor.schema_hash,
      .llm_alias = descriptor.llm_alias,
      .source_tag = descriptor.source.provider_id,
      .availability = std::string(descriptor.availability.status_name()),
      .descriptor_json = to_json_text(descriptor),
      .node_json = to_json_text(node),
  };
}

}  // namespace

runtime::Task<Result<void>> upsert_tool_capability_snapshot(storage::StorageEngine& engine,
                                                            ToolCapabilityDescriptorV1 descriptor,
                                                            ExecutableToolNodeV1 node) {
  auto row = checked_row(descriptor, node);
  if (!row) co_return fail(std::move(row.error()));
  // The lambda borrows row, which lives in this coroutine's frame until the awaited request is
  // done. It moves the row out, so it can build the operation only once.
  co_return co_await storage::write_actor::request<void>(engine.writer(), [&](storage::write_actor::Done reply) {
    return storage::write_actor::WriteOp{
        storage::write_actor::UpsertToolCapabilitySnapshot{std::move(*row), std::move(reply)}};
  });
}

// All snapshots are checked before anything is sent, so one bad pair fails the call with nothing
// written. The rows then go to the writer as a single operation.
runtime::Task<Result<void>> upsert_tool_capability_snapshots(storage::StorageEngine& engine,
                                                             std::vector<StoredToolCapabilitySnapshot> snapshots) {
  std::vector<storage::write_actor::ToolCapabilitySnapshotRow> rows;
  rows.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) {
    auto row = checked_row(snapshot.descriptor, snapshot.node);
    if (!row) co_return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  // With nothing to store, the call succeeds without troubling the writer.
  if (rows.empty()) co_return Result<void>{};
  co_return co_await storage::write_actor::request<void>(engine.writer(), [&](storage::write_actor::Done reply) {
    return storage::write_actor::WriteOp{
        storage::write_actor::UpsertToolCapabilitySnapshots{std::move(rows), std::move(reply)}};
  });
}

runtime::Task<Result<std::vector<StoredToolCapabilityRow>>> load_tool_capability_rows(storage::StorageEngine& engine) {
  const std::string sql = std::string(kCurrentRows) + " ORDER BY capability_id ASC";
  co_return co_await storage::query_rows(engine.pool(), sql, {}, row_of);
}

// Ids without a current row are simply absent from the answer, and a repeated id still gives one
// row. The rows come in id order, not in the order asked for: ["b", "a"] gives a, then b.
runtime::Task<Result<std::vector<StoredToolCapabilityRow>>> load_tool_capability_rows(
    storage::StorageEngine& engine, std::vector<std::string> capability_ids) {
  if (capability_ids.empty()) co_return std::vector<StoredToolCapabilityRow>{};
  // json_each turns one bound JSON array into a set of values, so the SQL text stays the same for
  // any number of ids and no id is spliced into it.
  const std::string sql =
      std::string(kCurrentRows) + " AND capability_id IN (SELECT value FROM json_each(?)) ORDER BY capability_id ASC";
  std::vector<Json> params{Json(std::move(capability_ids))};
  co_return co_await storage::query_rows(engine.pool(), sql, std::move(params), row_of);
}

// Reads ids only and leaves the descriptor and node texts alone, so a row that would not parse is
// still listed.
runtime::Task<Result<std::vector<CurrentToolCapability>>> load_current_tool_capabilities(
    storage::StorageEngine& engine) {
  const auto id_of = [](storage::sqlite::Statement& stmt) { return stmt.column_text(0); };
  // The condition is used as the whole WHERE clause and is run with no parameters, so it must
  // stand alone as an SQL expression without placeholders.
  const std::string marked_sql = "SELECT capability_id FROM tool_capability_snapshots WHERE " +
                                 std::string(storage::migrations::not_registered_snapshot_condition());
  auto marked = co_await storage::query_rows(engine.pool(), marked_sql, {}, id_of);
  if (!marked) co_return fail(marked.error());
  auto ids = co_await storage::query_rows(
      engine.pool(), "SELECT capability_id FROM tool_capability_snapshots WHERE is_current = 1 ORDER BY capability_id ASC",
      {}, id_of);
  if (!ids) co_return fail(ids.error());
  const std::unordered_set<std::string> not_registered(marked->begin(), marked->end());
  std::vector<CurrentToolCapability> out;
  out.reserve(ids->size());
  for (auto& id : *ids) {
    const bool marked_row = not_registered.contains(id);  // before `id` moves
    out.push_back({std::move(id), marked_row});
  }
  co_return out;
}

std::optional<StoredToolCapabilitySnapshot> read_tool_capability_row(const StoredToolCapabilityRow& row) {
  auto descriptor = from_json_text<ToolCapabilityDescriptorV1>(row.descriptor_json);
  // A sound node is the compilation of its descriptor: when the stored text
  // is exactly what our writer makes of that, the text needs no reading.
  std::optional<ExecutableToolNodeV1> compiled;
  if (descriptor) compiled = compile_executable_node(*descriptor);
  // Compares text, not values. A node stored with other spacing does not match here, but it can
  // still pass below, where it is parsed and compared by value.
  const bool compiled_text = compiled && to_json_text(*compiled) == row.node_json;
  auto node = compiled_text ? Result<ExecutableToolNodeV1>(std::move(*compiled))
                            : from_json_text<ExecutableToolNodeV1>(row.node_json);
  // Past this point the descriptor was read, so compiled holds a value and may be dereferenced
  // below.
  if (!descriptor || !node) {
    logging::warn(kTarget, "跳过损坏的工具能力快照", {{"capability_id", row.capability_id}});
    return std::nullopt;
  }
  bool matches_row = descriptor->capability_id == row.capability_id &&
                     descriptor->capability_version == row.capability_version &&
                     descriptor->schema_hash == row.schema_hash && same_identity(*descriptor, *node);
  // The order in the last condition matters: when compiled_text is true, the compiled node has
  // been moved into node and must not be compared any more.
  const bool sound =
      canonical_schema_hash(descriptor->input_schema, descriptor->output_schema) == descriptor->schema_hash &&
      (compiled_text || *compiled == *node);
  if (!matches_row || !sound) {
    logging::warn(kTarget, "跳过身份或 schema 不匹配的工具能力快照", {{"capability_id", row.capability_id}});
    return std::nullopt;
  }
  return StoredToolCapabilitySnapshot{std::move(*descriptor), std::move(*node)};
}

// Answers whether writing this pair would leave the row's texts and identity as they are. The
// short columns are compared first, so the two records are turned into JSON only when those agree.
// Equal values in a different layout answer false.
bool row_holds(const StoredToolCapabilityRow& row, const ToolCapabilityDescriptorV1& descriptor,
               const ExecutableToolNodeV1& node) {
  return row.capability_id == descriptor.capability_id && row.capability_version == descriptor.capability_version &&
         row.schema_hash == descriptor.schema_hash && row.descriptor_json == to_json_text(descriptor) &&
         row.node_json == to_json_text(node);
}

// False means only that the text does not show this availability in the writer's layout; a space
// after a colon is enough for that.
bool row_has_availability(const StoredToolCapabilityRow& row, const CapabilityAvailabilityV1& availability) {
  // The writer ends a descriptor with `,"availability":A,"safety":{S}}`, S
  // holding no brackets. In JSON text that ends so, the final brace closes
  // the outermost object and the matched comma cannot sit inside a string,
  // so A is that object's availability (a second one would fail the read).
  std::string tail = ",\"availability\":";
  append_json(tail, availability);
  tail += ",\"safety\":{";
  const std::string_view text = row.descriptor_json;
  const auto at = text.rfind(tail);
  if (at == std::string_view::npos || !text.ends_with("}}") || text.size() < at + tail.size() + 2) return false;
  // Takes S without the two closing braces. If `"k":true}}` follows the tail, its 10 characters
  // minus 2 leave `"k":true`, which has no brackets, so the answer is true. With `"k":{}}}` the
  // rest is `"k":{}`, and the answer is false.
  const auto safety = text.substr(at + tail.size(), text.size() - 2 - at - tail.size());
  return safety.find_first_of("{}[]") == std::string_view::npos;
}

// Only a failed query fails the call. Rows that do not read or verify are logged and left out, so
// the list can be shorter than the table's current rows; it stays in id order.
runtime::Task<Result<std::vector<StoredToolCapabilitySnapshot>>> load_tool_capability_snapshots(
    storage::StorageEngine& engine) {
  auto rows = co_await load_tool_capability_rows(engine);
  if (!rows) co_return fail(rows.error());
  std::vector<StoredToolCapabilitySnapshot> out;
  for (const auto& row : *rows)
    if (auto snapshot = read_tool_capability_row(row)) out.push_back(std::move(*snapshot));
  co_return out;
}

}  // namespace orvane::tools::capability
