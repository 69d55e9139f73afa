#include "commands/mcp_oauth.hpp"

#include <array>

#include "mcp/manager.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/revoke.hpp"
#include "mcp/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::mcp_oauth {

namespace {

using ipc::Answer;
using ipc::Invocation;
using mcp::oauth::McpOAuthStatus;
using mcp::oauth::Text;

constexpr std::string_view kServices = "StorageEngine(storage),McpSecretStore(secretStore)";

Answer status_answer(const Text<McpOAuthStatus>& status) {
  if (!status) return Answer::reject(status.error());
  return Answer::resolve(mcp::oauth::to_json(*status));
}

runtime::Task<Answer> mcp_oauth_authorize(Invocation inv) {
  auto raw = inv.arg<ipc::Json>("request");
  if (!raw) co_return raw.error();
  auto request = mcp::oauth::read_authorize_request(*raw);
  if (!request) co_return inv.unreadable("request", request.error().detail());
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto secrets = inv.service<mcp::secret_store::McpSecretStore>("secretStore");
  if (!secrets) co_return secrets.error();
  auto network = mcp::oauth::Network::on(inv.runtime().blocking().get_executor());
  auto authorizing =
      mcp::oauth::mcp_oauth_authorize_impl(**storage, *secrets, inv.app(), std::move(*request), std::move(network));
  co_return status_answer(co_await std::move(authorizing));
}

runtime::Task<Answer> mcp_oauth_status(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto secrets = inv.service<mcp::secret_store::McpSecretStore>("secretStore");
  if (!secrets) co_return secrets.error();
  auto reading = mcp::oauth::oauth_status_impl(**storage, *secrets, std::move(*plugin_id));
  co_return status_answer(co_await std::move(reading));
}

runtime::Task<Answer> mcp_oauth_revoke(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto secrets = inv.service<mcp::secret_store::McpSecretStore>("secretStore");
  if (!secrets) co_return secrets.error();
  auto manager = inv.service<mcp::SharedMcpManager>("manager");
  if (!manager) co_return manager.error();
  mcp::market::McpServices services{**storage, *secrets, **manager, inv.runtime().blocking().get_executor()};
  auto revoking = mcp::oauth::mcp_oauth_revoke_impl(services, std::move(*plugin_id));
  co_return status_answer(co_await std::move(revoking));
}

constexpr std::array kEntries = {
    ipc::task_command("mcp_oauth_authorize", &mcp_oauth_authorize, "request", kServices, true),
    ipc::task_command("mcp_oauth_status", &mcp_oauth_status, "pluginId", kServices, false),
    ipc::task_command("mcp_oauth_revoke", &mcp_oauth_revoke, "pluginId",
                      "StorageEngine(storage),McpSecretStore(secretStore),McpManager(manager)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::mcp_oauth
