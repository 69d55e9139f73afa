// The user-node service behind the node commands: validating, saving and
// running nodes. Every failure is a plain text (an error's display text or a
// fixed message); a validation's failed check is its answer instead. A run
// that reached an engine always leaves a `script_audit` row (hashes only,
// never the input), a pending review item and one more count; the writes are
// separate write-actor operations, so earlier ones stay when a later one fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "scripts/executor.hpp"
#include "scripts/manifest.hpp"
#include "storage/write_actor.hpp"

namespace orvane::storage {
class StorageEngine;
namespace read_pool {
class ReadPool;
}
}  // namespace orvane::storage

namespace orvane::scripts::user_nodes {

using Text = std::expected<void, std::string>;
template <typename T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::uint64_t kMaxPayloadBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kDslExecutorName = "dsl_rule_engine";

// One parameterised statement through the write actor.
runtime::Task<Text> exec_with_params(const storage::write_actor::WriteTx& tx, std::string sql,
                                     std::vector<nlohmann::json> params);
// One `audit_log` row.
runtime::Task<Text> write_audit(const storage::write_actor::WriteTx& tx, std::string action, nlohmann::json detail);

runtime::Task<TextResult<std::optional<manifest::UserNodeManifest>>> load_user_node_manifest_optional(
    storage::read_pool::ReadPool& pool, std::string id);

// {"ok": true, "kind": ..., "warnings": []}; a failed check is an answer too,
// with "ok" false and its "problems" [{code, line, subject}], so the page can
// show each at its line in its own words.
nlohmann::ordered_json validate_user_node(const manifest::UserNodeManifest& manifest);

runtime::Task<Text> save_user_node(storage::StorageEngine& storage, manifest::UserNodeManifest manifest,
                                   bool allow_overwrite);

// {node_id, audit_id, review_id, executor, status, output}. A successful run
// that earns the node a promotion offer announces it to the page.
runtime::Task<TextResult<nlohmann::ordered_json>> execute_user_node(runtime::Runtime& runtime, platform::Shell& app,
                                                                    storage::StorageEngine& storage,
                                                                    std::string node_id, nlohmann::json input);

// A rule node's run; the outcome carries "dsl rule engine" as its note.
Result<executor::ExecResult> execute_dsl_node(const manifest::UserNodeManifest& manifest, const nlohmann::json& input);

}  // namespace orvane::scripts::user_nodes
