#include "agent_runtime/product/records.hpp"

#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace orvane::agent_runtime::product {

namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) return *value;
  else return to_json(*value);
}

template <typename T>
ordered_json list_of(const std::vector<T>& items) {
  auto out = ordered_json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) out.push_back(item);
    else out.push_back(to_json(item));
  }
  return out;
}

constexpr std::string_view kMethodFields[] = {"authType", "label", "interactive"};
constexpr std::string_view kCatalogFields[] = {"providerId", "displayName", "authMethods", "modelIds"};
constexpr std::string_view kStatusFields[] = {"providerId", "accountId", "authenticated", "authType", "source"};

Result<ProviderAuthMethod> read_method(const nlohmann::json& value) {
  auto reader = util::FieldReader::lenient(value, "struct ProviderAuthMethod", kMethodFields);
  if (!reader) return fail(reader.error());
  auto auth_type = reader->required<std::string>("authType");
  if (!auth_type) return fail(auth_type.error());
  auto label = reader->required<std::string>("label");
  if (!label) return fail(label.error());
  auto interactive = reader->required<bool>("interactive");
  if (!interactive) return fail(interactive.error());
  return ProviderAuthMethod{std::move(*auth_type), std::move(*label), *interactive};
}

Result<ProviderAuthCatalogItem> read_catalog_item(const nlohmann::json& value) {
  auto reader = util::FieldReader::lenient(value, "struct ProviderAuthCatalogItem", kCatalogFields);
  if (!reader) return fail(reader.error());
  ProviderAuthCatalogItem item;
  auto provider_id = reader->required<std::string>("providerId");
  if (!provider_id) return fail(provider_id.error());
  auto display_name = reader->required<std::string>("displayName");
  if (!display_name) return fail(display_name.error());
  auto methods = reader->required<nlohmann::json>("authMethods");
  if (!methods) return fail(methods.error());
  if (!methods->is_array()) return fail(util::read_as<std::vector<std::string>>(*methods).error());
  for (const auto& element : *methods) {
    auto method = read_method(element);
    if (!method) return fail(method.error());
    item.auth_methods.push_back(std::move(*method));
  }
  auto model_ids = reader->required<std::vector<std::string>>("modelIds");
  if (!model_ids) return fail(model_ids.error());
  item.provider_id = std::move(*provider_id);
  item.display_name = std::move(*display_name);
  item.model_ids = std::move(*model_ids);
  return item;
}

}  // namespace

ProductAgentRuntimeState ProductAgentRuntimeState::ready(std::uint32_t active_run_count) {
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

ordered_json to_json(const SessionBinding& r) {
  return {{"sessionId", r.session_id},       {"runtimeSessionId", r.runtime_session_id},
          {"snapshotId", r.snapshot_id},     {"snapshotSha256", r.snapshot_sha256},
          {"modelRoute", llm::provider::to_json(r.model_route)}, {"status", r.status},
          {"boundAt", r.bound_at},           {"lastUsedAt", or_null(r.last_used_at)}};
}

ordered_json to_json(const AgentUsageSummary& r) {
  return {{"inputTokens", r.input_tokens},          {"outputTokens", r.output_tokens},
          {"totalTokens", r.total_tokens},          {"cacheReadTokens", r.cache_read_tokens},
          {"cacheWriteTokens", r.cache_write_tokens}, {"modelCallCount", r.model_call_count}};
}

ordered_json to_json(const AgentRunSummary& r) {
  ordered_json fault = nullptr;
  if (r.fault) fault = *r.fault;
  return {{"executionId", r.execution_id},
          {"sessionId", r.session_id},
          {"runtimeSessionId", r.runtime_session_id},
          {"snapshotId", r.snapshot_id},
          {"status", r.status},
          {"startedAt", r.started_at},
          {"settledAt", or_null(r.settled_at)},
          {"durationMs", or_null(r.duration_ms)},
          {"stopReason", or_null(r.stop_reason)},
          {"messageCount", r.message_count},
          {"toolCallCount", r.tool_call_count},
          {"compactionCount", r.compaction_count},
          {"retryCount", r.retry_count},
          {"usage", or_null(r.usage)},
          {"fault", std::move(fault)}};
}

ordered_json to_json(const AgentSessionState& r) {
  return {{"binding", to_json(r.binding)},
          {"currentLeafEntryId", or_null(r.current_leaf_entry_id)},
          {"name", or_null(r.name)},
          {"modelRoute", llm::provider::to_json(r.model_route)},
          {"thinkingLevel", or_null(r.thinking_level)},
          {"autoRetryEnabled", r.auto_retry_enabled}};
}

ordered_json to_json(const AgentSessionEntry& r) {
  return {{"entryId", r.entry_id}, {"parentEntryId", or_null(r.parent_entry_id)},
          {"kind", r.kind},        {"role", or_null(r.role)},
          {"preview", or_null(r.preview)}, {"createdAt", r.created_at}};
}

ordered_json to_json(const AgentSessionTreeNode& r) {
  return {{"entryId", r.entry_id},         {"parentEntryId", or_null(r.parent_entry_id)},
          {"kind", r.kind},                {"label", or_null(r.label)},
          {"preview", or_null(r.preview)}, {"createdAt", r.created_at},
          {"isCurrentLeaf", r.is_current_leaf}, {"children", list_of(r.children)}};
}

ordered_json to_json(const AgentPackageRecord& r) {
  return {{"packageId", r.package_id}, {"source", r.source},     {"scope", packages::scope_name(r.scope)},
          {"enabled", r.enabled},      {"filtered", r.filtered}, {"installedPath", or_null(r.installed_path)},
          {"compatibility", r.compatibility}};
}

ordered_json to_json(const AgentProviderSummary& r) {
  return {{"providerId", r.provider_id}, {"displayName", r.display_name}, {"available", r.available},
          {"modelIds", list_of(r.model_ids)}, {"capabilities", list_of(r.capabilities)}};
}

ordered_json to_json(const ProviderAuthMethod& r) {
  return {{"authType", r.auth_type}, {"label", r.label}, {"interactive", r.interactive}};
}

ordered_json to_json(const ProviderAuthCatalogItem& r) {
  return {{"providerId", r.provider_id}, {"displayName", r.display_name},
          {"authMethods", list_of(r.auth_methods)}, {"modelIds", list_of(r.model_ids)}};
}

ordered_json to_json(const ProviderAuthStatus& r) {
  return {{"providerId", r.provider_id}, {"accountId", or_null(r.account_id)}, {"authenticated", r.authenticated},
          {"authType", or_null(r.auth_type)}, {"source", or_null(r.source)}};
}

ordered_json to_json(const ProductAgentRuntimeState& r) {
  return {{"runtimeId", r.runtime_id}, {"engine", r.engine},
          {"version", r.version},      {"phase", r.phase},
          {"capabilities", list_of(r.capabilities)}, {"activeRunCount", r.active_run_count},
          {"lastErrorCode", or_null(r.last_error_code)}, {"updatedAt", r.updated_at}};
}

Result<ProviderAuthStatus> read_provider_auth_status(const nlohmann::json& value) {
  auto reader = util::FieldReader::lenient(value, "struct ProviderAuthStatus", kStatusFields);
  if (!reader) return fail(reader.error());
  auto provider_id = reader->required<std::string>("providerId");
  if (!provider_id) return fail(provider_id.error());
  auto account_id = reader->optional<std::string>("accountId");
  if (!account_id) return fail(account_id.error());
  auto authenticated = reader->required<bool>("authenticated");
  if (!authenticated) return fail(authenticated.error());
  auto auth_type = reader->optional<std::string>("authType");
  if (!auth_type) return fail(auth_type.error());
  auto source = reader->optional<std::string>("source");
  if (!source) return fail(source.error());
  return ProviderAuthStatus{std::move(*provider_id), std::move(*account_id), *authenticated, std::move(*auth_type),
                            std::move(*source)};
}

Result<std::vector<ProviderAuthCatalogItem>> read_provider_auth_catalog(const nlohmann::json& value) {
  if (!value.is_array()) return fail(util::read_as<std::vector<std::string>>(value).error());
  std::vector<ProviderAuthCatalogItem> items;
  for (const auto& element : value) {
    auto item = read_catalog_item(element);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace orvane::agent_runtime::product
