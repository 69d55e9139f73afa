// The model-route operations of LlmProviderService: the activation check, the
// default route in llm_preferences, the per-session route in chat_sessions,
// and resolution (a requested route, else the session's stored one, else the
// default route, which a session without a route then keeps).
#include <nlohmann/json.hpp>

#include "config/config_service.hpp"
#include "llm/provider/service.hpp"
#include "storage/engine.hpp"
#include "util/utf8.hpp"

namespace orvane::llm::provider {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;

// All route statements here keep the order mode, provider, account, model, which route_params and
// route_from_columns rely on by position.
constexpr const char* kSelectDefaultRoute =
    "SELECT access_mode, provider_id, account_id, model_id\n"
    "               FROM llm_preferences WHERE singleton_id = 1";

constexpr const char* kUpdateDefaultRoute =
    "UPDATE llm_preferences\n"
    "                         SET access_mode = ?, provider_id = ?, account_id = ?, model_id = ?,\n"
    "                             updated_at = datetime('now')\n"
    "                       WHERE singleton_id = 1";

constexpr const char* kUpdateSessionRoute =
    "UPDATE chat_sessions\n"
    "                         SET llm_access_mode = ?, llm_provider_id = ?, llm_account_id = ?,\n"
    "                             llm_model = ?, updated_at = datetime('now')\n"
    "                       WHERE id = ?";

// IS treats two NULLs as equal, so a null user id matches sessions without an owner; with "=" it
// would match no row.
constexpr const char* kUpdateOwnedSessionRoute =
    "UPDATE chat_sessions\n"
    "                         SET llm_access_mode = ?, llm_provider_id = ?, llm_account_id = ?,\n"
    "                             llm_model = ?, updated_at = datetime('now')\n"
    "                       WHERE id = ? AND owner_user_id IS ?";

constexpr const char* kSelectSessionRoute =
    "SELECT llm_access_mode, llm_provider_id, llm_account_id, llm_model\n"
    "                   FROM chat_sessions WHERE id = ?";

// Values for the four leading placeholders of the route updates. No route gives four nulls, which
// route_from_columns later reads back as no route.
std::vector<json> route_params(const std::optional<ModelRoute>& route) {
  if (!route) return {nullptr, nullptr, nullptr, nullptr};
  return {std::string(access_mode_text(route->access_mode)), route->provider_id, option_json(route->account_id),
          route->model_id};
}

// The four route columns of the first row of `sql` bound to `id` (when
// given); nothing when there is no row.
runtime::Task<Result<std::optional<std::array<std::optional<std::string>, 4>>>> read_route_columns(
    storage::StorageEngine& storage, const char* sql, std::optional<std::string> id) {
  // The lease is a local, so the connection is given up when this coroutine finishes, before a
  // caller goes on to validate an account or write a route.
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return fail(lease.error());
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) co_return fail(stmt.error());
  if (id)
    if (auto bound = stmt->bind_text(1, *id); !bound) co_return fail(bound.error());
  auto step = stmt->step();
  if (!step) co_return fail(step.error());
  // No row and a row of nulls are different results: the first is an empty optional, the second an
  // array of four empty values. Both callers depend on telling them apart.
  if (!*step) co_return std::optional<std::array<std::optional<std::string>, 4>>{};
  std::array<std::optional<std::string>, 4> columns;
  for (int i = 0; i < 4; ++i) columns[static_cast<std::size_t>(i)] = stmt->column_optional_text(i);
  co_return std::optional(std::move(columns));
}

}  // namespace

// Decides whether a route can be used now, by the account's current row and not by anything kept
// in the route. It runs before a route is stored and again when a session's stored route is
// resolved, since an account can be disabled or lose its verification in between.
runtime::Task<Result<void>> LlmProviderService::validate_activatable_route(ModelRoute route) {
  // Trimming serves the test only; " m " passes and stays " m " in the route.
  if (util::trim_white_space(route.model_id).empty()) co_return fail(OrvaneError::invalid_input("模型 ID 不能为空"));
  if (route.access_mode == LlmAccessMode::Managed) {
    // A managed route has one valid form: the managed provider id and no account.
    if (route.provider_id == kManagedProviderId && !route.account_id) co_return Result<void>{};
    co_return fail(OrvaneError::invalid_input("Orvane 套餐路由无效"));
  }
  if (!route.account_id) co_return fail(OrvaneError::invalid_input("BYOK 路由缺少账号"));
  auto account = co_await get_account(*route.account_id);
  if (!account) co_return fail(account.error());
  // The provider is compared too, because a route names both provider and account and the two
  // could disagree. Saving an account resets it to unverified, so its routes fail here until it is
  // verified again.
  if (account->provider_id != route.provider_id || !account->enabled || account->verification_status != "verified")
    co_return fail(OrvaneError::invalid_input("BYOK 账号未验证、已停用或与 Provider 不匹配"));
  co_return Result<void>{};
}

runtime::Task<Result<std::optional<ModelRoute>>> LlmProviderService::get_default_route() {
  auto columns = co_await read_route_columns(*storage_, kSelectDefaultRoute, std::nullopt);
  if (!columns) co_return fail(columns.error());
  // The single preferences row has to exist even when no default is set; "not set" is a row with a
  // null mode, so a missing row is reported as a storage error.
  if (!*columns) co_return fail(OrvaneError::storage(0, "llm_preferences 缺少第 1 行"));
  const auto& c = **columns;
  co_return route_from_columns(c[0], c[1], c[2], c[3]);
}

// An empty route clears the default and skips the activation check.
runtime::Task<Result<void>> LlmProviderService::set_default_route(std::optional<ModelRoute> route) {
  if (route)
    if (auto valid = co_await validate_activatable_route(*route); !valid) co_return fail(valid.error());
  auto params = route_params(route);
  // The lambda borrows params by reference. That holds because this coroutine waits for the
  // request, and its frame keeps the vector alive meanwhile.
  co_return co_await wa::request<void>(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{kUpdateDefaultRoute, std::move(params), std::move(reply)};
  });
}

runtime::Task<Result<void>> LlmProviderService::update_session_route(std::string session_id, ModelRoute route) {
  co_return co_await write_session_route(std::move(session_id), std::move(route), false);
}

runtime::Task<Result<void>> LlmProviderService::update_owned_session_route(std::string session_id, ModelRoute route) {
  co_return co_await write_session_route(std::move(session_id), std::move(route), true);
}

runtime::Task<Result<void>> LlmProviderService::write_session_route(std::string session_id, ModelRoute route,
                                                                    bool owned) {
  if (auto valid = co_await validate_activatable_route(route); !valid) co_return fail(valid.error());
  auto params = route_params(route);
  // Values are bound by position, so the session id has to follow the four route values, and the
  // owner, when asked for, comes last.
  params.emplace_back(std::move(session_id));
  if (owned) params.push_back(option_json(config_->get().user_id));
  co_return co_await wa::request<void>(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{owned ? kUpdateOwnedSessionRoute : kUpdateSessionRoute, std::move(params),
                                 std::move(reply)};
  });
}

// A requested route is checked and handed back without being stored. Without one the default is
// returned with no second activation check; saving or deleting its account clears that default in
// the same transaction.
runtime::Task<Result<ModelRoute>> LlmProviderService::resolve_route(std::optional<ModelRoute> requested) {
  if (requested) {
    if (auto valid = co_await validate_activatable_route(*requested); !valid) co_return fail(valid.error());
    co_return std::move(*requested);
  }
  auto stored = co_await get_default_route();
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return fail(OrvaneError::llm_gateway("尚未配置模型服务"));
  co_return std::move(**stored);
}

// Picks the route for a request by the "session_id" in its metadata. Without that key, or when no
// such session exists, the default is used and nothing is written.
runtime::Task<Result<ModelRoute>> LlmProviderService::resolve_route_for_metadata(std::optional<StringMap> metadata) {
  std::optional<std::string> session_id;
  if (metadata)
    if (auto it = metadata->find("session_id"); it != metadata->end()) session_id = it->second;
  if (!session_id) co_return co_await resolve_route(std::nullopt);

  auto columns = co_await read_route_columns(*storage_, kSelectSessionRoute, *session_id);
  if (!columns) co_return fail(columns.error());
  if (!*columns) co_return co_await resolve_route(std::nullopt);
  const auto& c = **columns;
  auto stored = route_from_columns(c[0], c[1], c[2], c[3]);
  if (!stored) co_return fail(stored.error());
  if (*stored) {
    // A stored route that fails the check ends in an error. The default does not step in, so a
    // session does not change model or account unnoticed.
    if (auto valid = co_await validate_activatable_route(**stored); !valid) co_return fail(valid.error());
    co_return std::move(**stored);
  }

  auto fallback = co_await resolve_route(std::nullopt);
  if (!fallback) co_return fail(fallback.error());
  // Fixes the default to the session, so a later change of default leaves this session alone. The
  // write runs the activation check on it, and a failed check or write fails the whole resolution.
  if (auto written = co_await update_session_route(*session_id, *fallback); !written) co_return fail(written.error());
  co_return std::move(*fallback);
}

}  // namespace orvane::llm::provider
