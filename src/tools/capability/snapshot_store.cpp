#include "tools/capability/snapshot_store.hpp"

#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "tools/capability/canonical_json.hpp"
#include "tools/capability/record_io.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::capability {

namespace {

constexpr std::string_view kTarget = "orvane::tools::capability";

bool same_identity(const ToolCapabilityDescriptorV1& d, const ExecutableToolNodeV1& n) {
  return d.capability_id == n.capability_id && d.capability_version == n.capability_version &&
         d.schema_hash == n.schema_hash;
}

// The row of a pair that passes the checks of the way in.
Result<storage::write_actor::ToolCapabilitySnapshotRow> checked_row(const ToolCapabilityDescriptorV1& descriptor,
                                                                     const ExecutableToolNodeV1& node) {
  if (!same_identity(descriptor, node))
    return fail(OrvaneError::validation("capability descriptor/node identity mismatch"));
  if (canonical_schema_hash(descriptor.input_schema, descriptor.output_schema) != descriptor.schema_hash)
    return fail(OrvaneError::validation("capability schema hash mismatch"));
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
  co_return co_await storage::write_actor::request<void>(engine.writer(), [&](storage::write_actor::Done reply) {
    return storage::write_actor::WriteOp{
        storage::write_actor::UpsertToolCapabilitySnapshot{std::move(*row), std::move(reply)}};
  });
}

runtime::Task<Result<void>> upsert_tool_capability_snapshots(storage::StorageEngine& engine,
                                                             std::vector<StoredToolCapabilitySnapshot> snapshots) {
  std::vector<storage::write_actor::ToolCapabilitySnapshotRow> rows;
  rows.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) {
    auto row = checked_row(snapshot.descriptor, snapshot.node);
    if (!row) co_return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) co_return Result<void>{};
  co_return co_await storage::write_actor::request<void>(engine.writer(), [&](storage::write_actor::Done reply) {
    return storage::write_actor::WriteOp{
        storage::write_actor::UpsertToolCapabilitySnapshots{std::move(rows), std::move(reply)}};
  });
}

runtime::Task<Result<std::vector<StoredToolCapabilityRow>>> load_tool_capability_rows(storage::StorageEngine& engine) {
  std::vector<StoredToolCapabilityRow> rows;
  auto lease = co_await engine.pool().acquire();
  if (!lease) co_return fail(lease.error());
  auto stmt = lease->connection().prepare(
      "SELECT capability_id, capability_version, schema_hash, descriptor_json, node_json\n"
      "FROM tool_capability_snapshots WHERE is_current = 1 ORDER BY capability_id ASC");
  if (!stmt) co_return fail(stmt.error());
  while (true) {
    auto step = stmt->step();
    if (!step) co_return fail(step.error());
    if (!*step) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                    stmt->column_text(4)});
  }
  co_return rows;
}

std::optional<StoredToolCapabilitySnapshot> read_tool_capability_row(const StoredToolCapabilityRow& row) {
  auto descriptor = from_json_text<ToolCapabilityDescriptorV1>(row.descriptor_json);
  // A sound node is the compilation of its descriptor: when the stored text
  // is exactly what our writer makes of that, the text needs no reading.
  std::optional<ExecutableToolNodeV1> compiled;
  if (descriptor) compiled = compile_executable_node(*descriptor);
  const bool compiled_text = compiled && to_json_text(*compiled) == row.node_json;
  auto node = compiled_text ? Result<ExecutableToolNodeV1>(std::move(*compiled))
                            : from_json_text<ExecutableToolNodeV1>(row.node_json);
  if (!descriptor || !node) {
    logging::warn(kTarget, "跳过损坏的工具能力快照", {{"capability_id", row.capability_id}});
    return std::nullopt;
  }
  bool matches_row = descriptor->capability_id == row.capability_id &&
                     descriptor->capability_version == row.capability_version &&
                     descriptor->schema_hash == row.schema_hash && same_identity(*descriptor, *node);
  const bool sound =
      canonical_schema_hash(descriptor->input_schema, descriptor->output_schema) == descriptor->schema_hash &&
      (compiled_text || *compiled == *node);
  if (!matches_row || !sound) {
    logging::warn(kTarget, "跳过身份或 schema 不匹配的工具能力快照", {{"capability_id", row.capability_id}});
    return std::nullopt;
  }
  return StoredToolCapabilitySnapshot{std::move(*descriptor), std::move(*node)};
}

bool row_holds(const StoredToolCapabilityRow& row, const ToolCapabilityDescriptorV1& descriptor,
               const ExecutableToolNodeV1& node) {
  return row.capability_id == descriptor.capability_id && row.capability_version == descriptor.capability_version &&
         row.schema_hash == descriptor.schema_hash && row.descriptor_json == to_json_text(descriptor) &&
         row.node_json == to_json_text(node);
}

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
  const auto safety = text.substr(at + tail.size(), text.size() - 2 - at - tail.size());
  return safety.find_first_of("{}[]") == std::string_view::npos;
}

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
