/*
 * Writes the product records as JSON and reads the sign-in records back. The member lists
 * described below drive both directions through the generic record helpers, so the conversion
 * functions themselves hold no field names. The sign-in readers share one lenient set of options,
 * and the catalog reader builds on the per-item one. A ready-made state of the engine is also put
 * together here.
 */
#include "agent_runtime/product/records.hpp"

#include "util/json_record.hpp"
#include "util/time.hpp"

namespace orvane::agent_runtime::product {

namespace {

using nlohmann::ordered_json;

// The sign-in helper's records: objects with unknown keys skipped, or arrays
// of every member.
template <typename R>
Result<void> read_signin(const nlohmann::json& value, std::string_view expected, R& out) {
  return util::read_record(value, {.expected = expected, .form = util::JsonForm::ObjectOrFullArray, .lists = util::JsonLists::Typed},
                           out);
}

}  // namespace

// Reflection sees only the members listed here. A member added to a struct must be added to its
// list as well, or it is left out of the JSON, and its place in the list sets the place of its
// key.
BOOST_DESCRIBE_STRUCT(SessionBinding, (),
                      (session_id, runtime_session_id, snapshot_id, snapshot_sha256, model_route, status, bound_at,
                       last_used_at))
BOOST_DESCRIBE_STRUCT(AgentUsageSummary, (),
                      (input_tokens, output_tokens, total_tokens, cache_read_tokens, cache_write_tokens,
                       model_call_count))
BOOST_DESCRIBE_STRUCT(AgentRunSummary, (),
                      (execution_id, session_id, runtime_session_id, snapshot_id, status, started_at, settled_at,
                       duration_ms, stop_reason, message_count, tool_call_count, compaction_count, retry_count, usage,
                       fault))
BOOST_DESCRIBE_STRUCT(AgentSessionState, (),
                      (binding, current_leaf_entry_id, name, model_route, thinking_level, auto_retry_enabled))
BOOST_DESCRIBE_STRUCT(AgentSessionEntry, (), (entry_id, parent_entry_id, kind, role, preview, created_at))
BOOST_DESCRIBE_STRUCT(AgentSessionTreeNode, (),
                      (entry_id, parent_entry_id, kind, label, preview, created_at, is_current_leaf, children))
BOOST_DESCRIBE_STRUCT(AgentPackageRecord, (),
                      (package_id, source, scope, enabled, filtered, installed_path, compatibility))
BOOST_DESCRIBE_STRUCT(AgentProviderSummary, (), (provider_id, display_name, available, model_ids, capabilities))
BOOST_DESCRIBE_STRUCT(ProviderAuthMethod, (), (auth_type, label, interactive))
BOOST_DESCRIBE_STRUCT(ProviderAuthCatalogItem, (), (provider_id, display_name, auth_methods, model_ids))
BOOST_DESCRIBE_STRUCT(ProviderAuthStatus, (), (provider_id, account_id, authenticated, auth_type, source))
BOOST_DESCRIBE_STRUCT(ProductAgentRuntimeState, (),
                      (runtime_id, engine, version, phase, capabilities, active_run_count, last_error_code,
                       updated_at))

Result<void> read_json(const nlohmann::json& value, ProviderAuthMethod& out) {
  // A catalog item holds a list of these, so the methods inside it are read as leniently as the
  // item around them.
  return read_signin(value, "struct ProviderAuthMethod", out);
}
Result<void> read_json(const nlohmann::json& value, ProviderAuthCatalogItem& out) {
  return read_signin(value, "struct ProviderAuthCatalogItem", out);
}


// With 0 active runs the phase is "ready", with 1 or more "running". The time is taken on each
// call, so two states with the same count can still differ in updated_at. The last error is always
// empty, so a caller that has one to report must set it afterwards.
ProductAgentRuntimeState ProductAgentRuntimeState::ready(std::uint32_t active_run_count) {
  // Designated initializers must stand in the order the members are declared; moving a member in
  // the struct means moving it here too.
  return ProductAgentRuntimeState{
      .runtime_id = "pi",
      .engine = "pi",
      .version = std::string(kRuntimeVersion),
      .phase = active_run_count > 0 ? "running" : "ready",
      .capabilities = {"messages", "thinking", "tools", "compaction", "retry", "extensions", "packages", "session_tree",
                       "steering", "follow_up"},
      .active_run_count = active_run_count,
      .last_error_code = std::nullopt,
      .updated_at = util::now_rfc3339_offset(),
  };
}

// These overloads differ only in the record type. What is written, and in which order, is decided
// by the described lists above, so a change of the output belongs there.
ordered_json to_json(const SessionBinding& r) { return util::record_json(r); }
ordered_json to_json(const AgentUsageSummary& r) { return util::record_json(r); }
ordered_json to_json(const AgentRunSummary& r) { return util::record_json(r); }
ordered_json to_json(const AgentSessionState& r) { return util::record_json(r); }
ordered_json to_json(const AgentSessionEntry& r) { return util::record_json(r); }
ordered_json to_json(const AgentSessionTreeNode& r) { return util::record_json(r); }
ordered_json to_json(const AgentPackageRecord& r) { return util::record_json(r); }
ordered_json to_json(const AgentProviderSummary& r) { return util::record_json(r); }
ordered_json to_json(const ProviderAuthMethod& r) { return util::record_json(r); }
ordered_json to_json(const ProviderAuthCatalogItem& r) { return util::record_json(r); }
ordered_json to_json(const ProviderAuthStatus& r) { return util::record_json(r); }
ordered_json to_json(const ProductAgentRuntimeState& r) { return util::record_json(r); }

// The record is filled in place but returned only after a complete read, so a caller never sees
// one that is half filled.
Result<ProviderAuthStatus> read_provider_auth_status(const nlohmann::json& value) {
  ProviderAuthStatus status;
  if (auto read = read_signin(value, "struct ProviderAuthStatus", status); !read) return fail(read.error());
  return status;
}

// One bad element fails the whole catalog: if the second of three cannot be read, its error is
// returned, the first item is dropped and the third is not looked at. An empty array is a valid,
// empty catalog.
Result<std::vector<ProviderAuthCatalogItem>> read_provider_auth_catalog(const nlohmann::json& value) {
  // The read as a list of strings is made only for its error. Taking error() without a check
  // relies on that read failing for a value that is not an array.
  if (!value.is_array()) return fail(util::read_as<std::vector<std::string>>(value).error());
  std::vector<ProviderAuthCatalogItem> items;
  for (const auto& element : value) {
    auto item = util::read_as<ProviderAuthCatalogItem>(element);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace orvane::agent_runtime::product
