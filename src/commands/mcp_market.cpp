/*
 * Serves the plugin market: listing and refreshing the catalog, drafting, installing, enabling,
 * disabling and testing plugins, and controlling the Chrome connector. Listings start from the
 * catalog snapshot or from stored rows, and stored statuses are laid over the snapshot where the
 * page needs the current state. Commands that change running servers first gather storage, manager
 * and, if needed, the secret store into one state object, which has to outlive the call made with
 * it. Small answer helpers turn the market module's results into JSON; connector failures become
 * faults tagged with their operation, the others plain rejections or, for enable, a failure
 * record.
 */
#include "commands/mcp_market.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/browser.hpp"
#include "mcp/market/catalog.hpp"
#include "mcp/market/draft_install.hpp"
#include "mcp/market/enable.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/readiness.hpp"
#include "mcp/market/registry.hpp"
#include "mcp/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::mcp_market {

namespace {

namespace market = mcp::market;
using market::BrowserChromeStatus;
using market::McpMarketPlugin;
using market::McpServices;
using market::Text;

// Shared by the listing commands so that they answer a failed listing in the same way; an empty
// list is still a success.
Answer plugins_answer(const Text<std::vector<McpMarketPlugin>>& plugins) {
  if (!plugins) return Answer::reject(plugins.error());
  return Answer::resolve(market::to_json(*plugins));
}

// Needs no service and awaits nothing; it is a coroutine only so that it has the same signature as
// the other handlers in the table.
runtime::Task<Answer> mcp_market_list(Invocation) { co_return plugins_answer(market::market_snapshot()); }

// The snapshot with the stored rows laid over it.
runtime::Task<Text<std::vector<McpMarketPlugin>>> overlaid_snapshot(storage::StorageEngine& storage) {
  auto snapshot = market::market_snapshot();
  if (!snapshot) co_return snapshot;
  // The overlay edits the snapshot in place, so its own result is consulted only for an error and
  // the changed snapshot is what gets returned.
  auto overlaying = market::apply_persisted_statuses(storage.pool(), *snapshot);
  auto overlaid = co_await std::move(overlaying);
  if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
  co_return snapshot;
}

runtime::Task<Answer> mcp_market_list_configured(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  // The task works on a reference to the engine; the local `storage` pointer holds the engine
  // until the listing is done.
  auto listing = overlaid_snapshot(**storage);
  co_return plugins_answer(co_await std::move(listing));
}

runtime::Task<Answer> mcp_plugin_list_installed(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto listing = overlaid_snapshot(**storage);
  auto plugins = co_await std::move(listing);
  // The filter has to follow the overlay, since a status may come from a stored row; filtering the
  // bare snapshot would judge plugins by their catalog status. A failed listing skips the filter
  // and is reported by the helper below.
  if (plugins) std::erase_if(*plugins, [](const McpMarketPlugin& p) { return !market::is_installed_status(p.status); });
  co_return plugins_answer(plugins);
}

runtime::Task<Answer> mcp_plugin_list_configured(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  // Asks the pool for the configured plugins directly instead of overlaying and filtering the
  // catalog snapshot.
  auto listing = market::configured_installed_mcp_plugins((*storage)->pool());
  co_return plugins_answer(co_await std::move(listing));
}

runtime::Task<Answer> mcp_market_list_events(Invocation inv) {
  // Two layers: the outer one fails when the argument is unreadable, the inner optional is empty
  // when the page gave no limit.
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  AnswerJson list = AnswerJson::array();
  // The inner optional goes through the clamp, which turns a missing or out-of-range limit into
  // the count that is asked for.
  for (const auto& event : market::market_events().recent(market::clamp_market_limit(*limit)))
    list.push_back(market::to_json(event));
  co_return Answer::resolve(std::move(list));
}

runtime::Task<Answer> mcp_market_sync_remote(Invocation inv) {
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  // The limit is handed on as the page gave it, possibly empty; unlike in the event listing, no
  // clamp is applied here.
  auto syncing = market::sync_remote_market(*limit);
  auto result = co_await std::move(syncing);
  if (!result) co_return Answer::reject(result.error());
  co_return Answer::resolve(market::to_json(*result));
}

runtime::Task<Answer> mcp_plugin_get_config_draft(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  // The argument is checked before the storage lookup, so a missing plugin id is the error
  // reported when both are wrong.
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto drafting = market::mcp_plugin_get_config_draft_impl((*storage)->pool(), std::move(*plugin_id));
  auto draft = co_await std::move(drafting);
  if (!draft) co_return Answer::reject(draft.error());
  co_return Answer::resolve(market::to_json(*draft));
}

// The lifecycle's services from the application state.
struct LifecycleState {
  // These pointers own what services() passes on. The engine and the manager go out dereferenced,
  // not as shared owners, so the state must stay alive as long as the services made from it are in
  // use.
  std::shared_ptr<storage::StorageEngine> storage;
  // Null when the state was built without secrets, as disable, connector status and connector
  // disconnect do; the services then carry that null along.
  std::shared_ptr<mcp::secret_store::McpSecretStore> secrets;
  std::shared_ptr<mcp::SharedMcpManager> manager;

  McpServices services(const Invocation& inv) const {
    // The executor comes from the runtime's blocking pool, so work posted to it does not occupy
    // the threads that run the handlers' coroutines.
    return {*storage, secrets, *manager, inv.runtime().blocking().get_executor()};
  }
};

// Storage and manager always; the secret store only when asked for.
std::expected<LifecycleState, Answer> lifecycle_state(const Invocation& inv, bool with_secrets) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) return std::unexpected(storage.error());
  // Secrets and manager start out null and are filled in below. The lookup order decides which
  // absent service is reported: storage first, then the secret store, then the manager.
  LifecycleState state{*storage, nullptr, nullptr};
  // A command that passes false is not stopped by an absent secret store, because the store is not
  // even looked up.
  if (with_secrets) {
    auto secrets = inv.service<mcp::secret_store::McpSecretStore>("secretStore");
    if (!secrets) return std::unexpected(secrets.error());
    state.secrets = *secrets;
  }
  auto manager = inv.service<mcp::SharedMcpManager>("manager");
  if (!manager) return std::unexpected(manager.error());
  state.manager = *manager;
  return state;
}

runtime::Task<Answer> mcp_plugin_enable(Invocation inv) {
  auto request = inv.record_arg("request", market::read_enable_request);
  if (!request) co_return request.error();
  auto state = lifecycle_state(inv, true);
  if (!state) co_return state.error();
  // Both `state` and `services` are locals of the coroutine, so they last across the await that
  // follows.
  auto services = state->services(inv);
  auto enabling = market::mcp_plugin_enable_command(services, inv.runtime(), inv.app(), std::move(*request));
  auto enabled = co_await std::move(enabling);
  // Enabling fails with a structured record, serialized by the import module, where the other
  // plugin commands reject with plain text.
  if (!enabled) co_return Answer::reject(mcp::import::to_json(enabled.error()));
  co_return Answer::resolve(market::to_json(*enabled));
}

// The counterpart of plugins_answer for commands that answer a single plugin: disable, install
// draft and remove draft.
Answer plugin_answer(const Text<McpMarketPlugin>& plugin) {
  if (!plugin) return Answer::reject(plugin.error());
  return Answer::resolve(market::to_json(*plugin));
}

runtime::Task<Answer> mcp_plugin_disable(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  // Disabling runs without the secret store, which is why its table row names only storage and
  // manager.
  auto state = lifecycle_state(inv, false);
  if (!state) co_return state.error();
  auto services = state->services(inv);
  auto disabling = market::mcp_plugin_disable_impl(services, std::move(*plugin_id));
  co_return plugin_answer(co_await std::move(disabling));
}

runtime::Task<Answer> mcp_plugin_install_draft(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  // Installing a draft takes the engine itself, not just its pool as the draft reader above does.
  auto installing = market::install_draft_persisted(**storage, std::move(*plugin_id));
  co_return plugin_answer(co_await std::move(installing));
}

runtime::Task<Answer> mcp_plugin_remove_draft(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  // Removing a draft needs both stores, and they are looked up in one call that yields a single
  // error to return.
  auto s = inv.services<storage::StorageEngine, mcp::secret_store::McpSecretStore>("storage", "secretStore");
  if (!s) co_return std::move(s.error());
  // The bindings refer to the shared pointers inside `s`, which keeps both stores alive while the
  // removal is awaited.
  auto& [storage, secrets] = *s;
  auto removing = market::remove_draft_persisted(*storage, *secrets, std::move(*plugin_id));
  co_return plugin_answer(co_await std::move(removing));
}

// Readiness and the connection test run before the storage engine is handed
// over too; they then read the catalog alone.
runtime::Task<Answer> mcp_plugin_get_enable_readiness(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  // Taken from the state directly because inv.service would turn an absent engine into an error.
  // Here the pointer may be null, and the check receives null through `storage.get()`.
  auto storage = inv.state().get<storage::StorageEngine>();
  auto checking = market::mcp_plugin_get_enable_readiness_impl(inv.runtime(), inv.app(), storage.get(), std::move(*plugin_id));
  auto checked = co_await std::move(checking);
  if (!checked) co_return Answer::reject(checked.error());
  co_return Answer::resolve(market::to_json(*checked));
}

// A server the catalog does not list is started for the test: that needs the
// secret store and the manager besides the storage engine.
runtime::Task<Answer> mcp_plugin_test_connection(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.state().get<storage::StorageEngine>();
  auto secrets = inv.state().get<mcp::secret_store::McpSecretStore>();
  auto manager = inv.state().get<mcp::SharedMcpManager>();
  // Kept in the coroutine frame so that the raw pointer passed below stays valid across the await.
  std::optional<McpServices> live;
  // All three services or nothing: with storage and secrets present but no manager, `live` stays
  // empty and the test gets a null pointer for it, while the storage pointer is still passed on
  // its own.
  if (storage && secrets && manager) live.emplace(McpServices{*storage, secrets, *manager, inv.runtime().blocking().get_executor()});
  auto checking = market::mcp_plugin_test_connection_impl(inv.runtime(), inv.app(), storage.get(),
                                                          live ? &*live : nullptr, std::move(*plugin_id));
  auto checked = co_await std::move(checking);
  if (!checked) co_return Answer::reject(checked.error());
  co_return Answer::resolve(market::to_json(*checked));
}

// The operation name goes into the fault, so callers must pass the one belonging to their command.
// A successful status is answered as plain JSON.
Answer browser_answer(const Text<BrowserChromeStatus>& status, std::string_view operation) {
  if (!status) return ipc::fault_answer(browser_chrome_fault(status.error(), operation));
  return Answer::resolve(market::to_json(*status));
}

runtime::Task<Answer> browser_chrome_status(Invocation inv) {
  auto state = lifecycle_state(inv, false);
  if (!state) co_return state.error();
  auto services = state->services(inv);
  // The profile directory is worked out before the status is read. Its failure is wrapped as an
  // error of the status type so that it leaves through the same fault with the same operation
  // name.
  auto dir = market::managed_browser_profile_dir(inv.app());
  if (!dir) co_return browser_answer(std::unexpected(dir.error()), "browser.chrome.status");
  auto reading = market::browser_chrome_status_impl(services, *dir);
  co_return browser_answer(co_await std::move(reading), "browser.chrome.status");
}

runtime::Task<Answer> browser_chrome_connect(Invocation inv) {
  // Connecting asks for the secret store as well, so an absent store ends the command before the
  // connector is touched.
  auto state = lifecycle_state(inv, true);
  if (!state) co_return state.error();
  auto services = state->services(inv);
  auto connecting = market::browser_chrome_connect_impl(services, inv.runtime(), inv.app());
  co_return browser_answer(co_await std::move(connecting), "browser.chrome.connect");
}

runtime::Task<Answer> browser_chrome_disconnect(Invocation inv) {
  // Disconnecting works without the secret store; forgetting, below, asks for it.
  auto state = lifecycle_state(inv, false);
  if (!state) co_return state.error();
  auto services = state->services(inv);
  auto disconnecting = market::browser_chrome_disconnect_impl(services, inv.app());
  co_return browser_answer(co_await std::move(disconnecting), "browser.chrome.disconnect");
}

// Takes the same three services as connect, plus the runtime and the application.
runtime::Task<Answer> browser_chrome_forget(Invocation inv) {
  auto state = lifecycle_state(inv, true);
  if (!state) co_return state.error();
  auto services = state->services(inv);
  auto forgetting = market::browser_chrome_forget_impl(services, inv.runtime(), inv.app());
  co_return browser_answer(co_await std::move(forgetting), "browser.chrome.forget");
}

// Lists what lifecycle_state looks up when secrets are asked for, in the same order; the names in
// parentheses are the lookup keys.
constexpr std::string_view kLifecycleServices =
    "StorageEngine(storage),McpSecretStore(secretStore),McpManager(manager)";
// The matching list for lifecycle_state without secrets. A command that switches between the two
// forms needs its table row switched as well.
constexpr std::string_view kManagerServices = "StorageEngine(storage),McpManager(manager)";

// The third field holds the argument keys, empty for commands that take none. The last flag is
// true for exactly the handlers that use `inv.app()`: enable, readiness, connection test and the
// four connector commands.
constexpr std::array kEntries = {
    ipc::task_command("mcp_market_list", &mcp_market_list, "", "", false),
    ipc::task_command("mcp_market_list_configured", &mcp_market_list_configured, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_plugin_list_installed", &mcp_plugin_list_installed, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_plugin_list_configured", &mcp_plugin_list_configured, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_market_list_events", &mcp_market_list_events, "limit", "", false),
    ipc::task_command("mcp_market_sync_remote", &mcp_market_sync_remote, "limit", "", false),
    ipc::task_command("mcp_plugin_get_config_draft", &mcp_plugin_get_config_draft, "pluginId",
                      "StorageEngine(storage)", false),
    ipc::task_command("mcp_plugin_enable", &mcp_plugin_enable, "request", kLifecycleServices, true),
    ipc::task_command("mcp_plugin_disable", &mcp_plugin_disable, "pluginId", kManagerServices, false),
    ipc::task_command("mcp_plugin_install_draft", &mcp_plugin_install_draft, "pluginId", "StorageEngine(storage)",
                      false),
    ipc::task_command("mcp_plugin_remove_draft", &mcp_plugin_remove_draft, "pluginId",
                      "StorageEngine(storage),McpSecretStore(secretStore)", false),
    ipc::task_command("mcp_plugin_get_enable_readiness", &mcp_plugin_get_enable_readiness, "pluginId",
                      "StorageEngine(storage)", true),
    ipc::task_command("mcp_plugin_test_connection", &mcp_plugin_test_connection, "pluginId",
                      "StorageEngine(storage)", true),
    ipc::task_command("browser_chrome_status", &browser_chrome_status, "", kManagerServices, true),
    ipc::task_command("browser_chrome_connect", &browser_chrome_connect, "", kLifecycleServices, true),
    ipc::task_command("browser_chrome_disconnect", &browser_chrome_disconnect, "", kManagerServices, true),
    ipc::task_command("browser_chrome_forget", &browser_chrome_forget, "", kLifecycleServices, true),
};

}  // namespace

// The span views a static array, so callers may keep it.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

// The message is wrapped as a general error and both optional codes are left empty, so the
// operation name is what tells one connector fault from another. It sits outside the unnamed
// namespace because the header declares it.
contracts::desktop_fault::ClientFaultV1 browser_chrome_fault(std::string message, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(
      OrvaneError::other(std::move(message)), operation, std::nullopt, std::nullopt);
}

}  // namespace orvane::commands::mcp_market
