/*
 * Lets the page authorize a plugin over OAuth, read its authorization state and revoke it. The
 * three handlers follow one path: read the argument, fetch storage and secret store together,
 * start the OAuth task and turn the resulting status into an answer. Revoking also needs the
 * manager and therefore builds the full set of market services. All three answer the same status
 * record, so the page can treat the result of a change like a fresh read.
 */
#include "commands/mcp_oauth.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "mcp/manager.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/revoke.hpp"
#include "mcp/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::mcp_oauth {

namespace {

using mcp::oauth::McpOAuthStatus;
using mcp::oauth::Text;

constexpr std::string_view kServices = "StorageEngine(storage),McpSecretStore(secretStore)";

// Holds shared ownership of both stores. Handlers keep it in their frame while a task uses the
// dereferenced engine.
struct Stores {
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<mcp::secret_store::McpSecretStore> secrets;
};

std::expected<Stores, Answer> stores(const Invocation& inv) {
  auto s = inv.services<storage::StorageEngine, mcp::secret_store::McpSecretStore>("storage", "secretStore");
  if (!s) return std::unexpected(std::move(s.error()));
  // The bindings refer into the local result, which is about to go away, so the pointers are moved
  // out of it.
  auto& [storage, secrets] = *s;
  return Stores{std::move(storage), std::move(secrets)};
}

Answer status_answer(const Text<McpOAuthStatus>& status) {
  if (!status) return Answer::reject(status.error());
  return Answer::resolve(mcp::oauth::to_json(*status));
}

runtime::Task<Answer> mcp_oauth_authorize(Invocation inv) {
  auto request = inv.record_arg("request", mcp::oauth::read_authorize_request);
  if (!request) co_return request.error();
  auto s = stores(inv);
  if (!s) co_return s.error();
  // Built anew for each authorization, on the executor of the runtime's blocking pool, and then
  // moved into the task.
  auto network = mcp::oauth::Network::on(inv.runtime().blocking().get_executor());
  auto authorizing =
      mcp::oauth::mcp_oauth_authorize_impl(*s->storage, s->secrets, inv.app(), std::move(*request), std::move(network));
  co_return status_answer(co_await std::move(authorizing));
}

runtime::Task<Answer> mcp_oauth_status(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto s = stores(inv);
  if (!s) co_return s.error();
  auto reading = mcp::oauth::oauth_status_impl(*s->storage, s->secrets, std::move(*plugin_id));
  co_return status_answer(co_await std::move(reading));
}

runtime::Task<Answer> mcp_oauth_revoke(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto s = stores(inv);
  if (!s) co_return s.error();
  // Looked up separately because stores() covers only the two services all handlers share; an
  // absent manager thus stops revoke but neither authorize nor status.
  auto manager = inv.service<mcp::SharedMcpManager>("manager");
  if (!manager) co_return manager.error();
  // Engine and manager are passed dereferenced; `s` and `manager` stay in the frame and own them
  // until the revocation ends.
  mcp::market::McpServices services{*s->storage, s->secrets, **manager, inv.runtime().blocking().get_executor()};
  auto revoking = mcp::oauth::mcp_oauth_revoke_impl(services, std::move(*plugin_id));
  co_return status_answer(co_await std::move(revoking));
}

// Revoke spells out its own service list since it adds the manager. The last flag is true only for
// authorize, the one handler here that uses `inv.app()`.
constexpr std::array kEntries = {
    ipc::task_command("mcp_oauth_authorize", &mcp_oauth_authorize, "request", kServices, true),
    ipc::task_command("mcp_oauth_status", &mcp_oauth_status, "pluginId", kServices, false),
    ipc::task_command("mcp_oauth_revoke", &mcp_oauth_revoke, "pluginId",
                      "StorageEngine(storage),McpSecretStore(secretStore),McpManager(manager)", false),
};

}  // namespace

// The array behind the span is static and outlives any caller.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::mcp_oauth
