/*
 * Answers the page's plugin commands from files under the app data directory and from GitHub. The
 * reading commands resolve that directory, load the snapshot, a market entry or the installed
 * plugins, and build JSON from it; a sync does its work under the market sync lock. The commands
 * that change an installed plugin hand a callable to locked_operation, which collects the MCP
 * services, takes the lifecycle lock and runs it. Bad arguments and missing services go back as
 * the invocation reported them, while later failures pass through fault() with the operation's
 * name.
 */
#include "commands/plugin_market.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <map>
#include <set>

#include "commands/command_names.hpp"
#include "commands/skills.hpp"
#include "http/client.hpp"
#include "http/github_endpoints.hpp"
#include "ipc/fault_answer.hpp"
#include "logging/logger.hpp"
#include "mcp/manager.hpp"
#include "mcp/secret_store.hpp"
#include "platform/shell.hpp"
#include "plugin_market/icons.hpp"
#include "plugin_market/lifecycle.hpp"
#include "plugin_market/merge.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/store.hpp"
#include "plugin_market/sync.hpp"
#include "storage/engine.hpp"
#include "util/utf8.hpp"

namespace orvane::commands::plugin_market {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace market = orvane::plugin_market;
using market::BundleMcpContext;
using market::failure;
using market::json;
using market::Outcome;
using market::PluginMarketEntry;
using market::PluginOperationResult;

// Upper limit on the ids of one icon request; with 250 ids the last 50 are dropped without an
// error.
constexpr std::size_t kMaxIconIds = 200;
// Number of icon loads that run at the same time; the next batch starts when the whole previous
// one has ended.
constexpr std::size_t kIconBatch = 8;

Answer fault(std::string message, std::string_view operation) {
  return ipc::fault_answer(plugin_command_fault(std::move(message), operation));
}

// Gives the failure a text of its own, so callers can pass it to fault() unchanged.
Outcome<fs::path> data_dir(const Invocation& inv) {
  auto dir = inv.app().app_data_dir();
  if (!dir) return failure("插件市场目录不可用: " + dir.error());
  return *dir;
}

runtime::Task<Answer> plugin_market_sync(Invocation inv) {
  constexpr std::string_view op = "plugin.market.sync";
  // Two layers: the outer result fails when the argument cannot be read, the inner optional is
  // empty when the page left it out. A missing force counts as true further down.
  auto force = inv.opt_arg<bool>("force");
  if (!force) co_return force.error();
  auto dir = data_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  // Held until the coroutine ends, so a second sync waits here instead of writing alongside this
  // one. The directory is resolved first, so that failure is answered without waiting.
  auto guard = co_await market::market_sync_lock().lock();
  auto syncing = market::sync_market_impl(inv.runtime(), *dir, force->value_or(true));
  auto synced = co_await std::move(syncing);
  if (!synced) co_return fault(synced.error(), op);
  co_return Answer::resolve(AnswerJson(*synced));
}

// The market entries as the last sync left them. Before the first successful
// sync (offline first start, GitHub unreachable) or with an unreadable
// snapshot the market is empty: only installed plugins are listed, so the
// composer and the other plugin sources of the page still show.
runtime::Task<Answer> plugin_market_list(Invocation inv) {
  constexpr std::string_view op = "plugin.market.list";
  auto dir = data_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  std::vector<PluginMarketEntry> entries;
  // An unreadable snapshot is only logged here, unlike in the icon command, where it is a fault.
  if (auto snapshot = market::read_snapshot(*dir)) {
    entries = std::move(snapshot->entries);
  } else {
    logging::info("orvane::plugin_market", "plugin market has no usable snapshot", {{"error", snapshot.error()}});
  }
  market::merge_installed(*dir, entries);
  AnswerJson out = AnswerJson::array();
  for (const auto& entry : entries) out.push_back(entry);
  co_return Answer::resolve(std::move(out));
}

// The time limit applies to one request. A plugin detail sends one for the manifest and up to two
// for the README, one after the other, so its total wait can be longer than 45 seconds.
http::Request detail_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "Orvane Codex plugin detail"}};
  request.timeout = std::chrono::seconds(45);
  return request;
}

// The base is copied into the coroutine frame, but the client is only referenced, so the caller
// must keep it alive until the task has finished.
runtime::Task<Outcome<json>> fetch_manifest(http::Client& client, std::string base) {
  auto sending = client.send(detail_request(base + "/.codex-plugin/plugin.json"));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failure("读取插件 manifest 失败: " + answer.error().display());
  // Only 4xx and 5xx are reported by their status; a body with another status goes on to the
  // parser, and fails there if it is not JSON.
  if (answer->status >= 400 && answer->status <= 599)
    co_return failure("读取插件 manifest 失败: HTTP " + std::to_string(answer->status));
  auto manifest = market::parse_json_text(answer->body);
  if (!manifest) co_return failure("解析插件 manifest 失败: " + manifest.error());
  co_return std::move(*manifest);
}

// The first README name that answers 2xx; its body when it is text.
runtime::Task<std::optional<std::string>> fetch_readme(http::Client& client, std::string base) {
  for (std::string_view name : {"README.md", "readme.md"}) {
    auto sending = client.send(detail_request(base + "/" + std::string(name)));
    auto answer = co_await std::move(sending);
    // A transport error counts the same as a missing file: the next name is tried, and after the
    // last one the README is simply absent. The detail is still answered.
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    // A body that is not UTF-8 could not be put in a JSON string. It ends the search at once,
    // without trying the second name.
    if (!util::is_valid_utf8(answer->body)) co_return std::nullopt;
    co_return std::move(answer->body);
  }
  co_return std::nullopt;
}

runtime::Task<Answer> plugin_market_get_detail(Invocation inv) {
  constexpr std::string_view op = "plugin.market.detail";
  auto id = inv.arg<std::string>("pluginId");
  if (!id) co_return id.error();
  auto dir = data_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  auto entry = market::find_market_entry(*dir, *id);
  if (!entry) co_return fault(entry.error(), op);
  const auto& source = entry->source;
  // Manifest and README share this base, so both come from the same commit. With repository o/r,
  // commit c1 and path plugins/x it ends in /o/r/c1/plugins/x, and the manifest is read from
  // .codex-plugin/plugin.json below that.
  std::string base = http::github_endpoints().raw + "/" + source.repository + "/" + source.commit + "/" + source.plugin_path;
  http::Client client;
  auto manifest_fetch = fetch_manifest(client, base);
  auto manifest = co_await std::move(manifest_fetch);
  // The manifest is required and its failure ends the command; a missing README becomes null in
  // the answer.
  if (!manifest) co_return fault(manifest.error(), op);
  auto readme_fetch = fetch_readme(client, base);
  auto readme = co_await std::move(readme_fetch);
  AnswerJson out = AnswerJson::object();
  out["entry"] = *entry;
  out["readme"] = readme ? AnswerJson(*readme) : AnswerJson(nullptr);
  // The market's JSON type is carried over to the answer's type by way of its text.
  out["manifest"] = AnswerJson::parse(manifest->dump());
  co_return Answer::resolve(std::move(out));
}

// Loads one icon and stores it under the plugin's id. It has three outcomes: an error is logged
// and the id left out, a load without an icon leaves the id out silently, and an icon is added to
// the map. One failing plugin therefore does not spoil the answer for the others. The client and
// the map are references and must outlive the load.
runtime::Task<void> load_icon_into(http::Client& client, fs::path dir, PluginMarketEntry entry,
                                   std::map<std::string, std::string>& icons) {
  // Copied before the entry is moved away, because both the log line and the map key need it
  // afterwards.
  std::string id = entry.id;
  auto loading = market::load_plugin_icon(client, std::move(dir), std::move(entry));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    logging::warn("orvane::plugin_market", "official plugin icon unavailable",
                  {{"plugin_id", id}, {"error", loaded.error()}});
  } else if (*loaded) {
    icons[id] = std::move(**loaded);
  }
}

runtime::Task<Answer> plugin_market_get_icons(Invocation inv) {
  constexpr std::string_view op = "plugin.market.icons";
  auto ids = inv.arg<std::vector<std::string>>("pluginIds");
  if (!ids) co_return ids.error();
  // The cut comes before the set removes duplicates, so repeated ids use up places among the 200.
  if (ids->size() > kMaxIconIds) ids->resize(kMaxIconIds);
  const std::set<std::string> wanted(ids->begin(), ids->end());
  auto dir = data_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  auto snapshot = market::read_snapshot(*dir);
  if (!snapshot) co_return fault(snapshot.error(), op);
  // Ids that the snapshot does not know drop out here without an error, and the page finds them
  // missing from the answer.
  std::vector<PluginMarketEntry> kept;
  for (auto& entry : snapshot->entries)
    if (wanted.contains(entry.id)) kept.push_back(std::move(entry));

  http::Client client;
  std::map<std::string, std::string> icons;  // ascending keys
  // One strand for the loads of a batch, so they share the map safely.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Load = decltype(asio::co_spawn(strand, std::declval<runtime::Task<void>>(), asio::deferred));
  // With 20 kept entries the batches cover 0 to 7, 8 to 15 and 16 to 19; the std::min keeps the
  // last one inside the vector.
  for (std::size_t start = 0; start < kept.size(); start += kIconBatch) {
    // The loads are deferred operations: they start when the group is awaited, not when they are
    // added here.
    std::vector<Load> batch;
    for (std::size_t i = start; i < std::min(kept.size(), start + kIconBatch); ++i)
      batch.push_back(asio::co_spawn(strand, load_icon_into(client, *dir, kept[i], icons), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(batch));
    // Waiting for all loads, not just the first, keeps the batch limit and ensures that none still
    // uses the client or the map when this coroutine goes on.
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  AnswerJson out = AnswerJson::object();
  for (auto& [id, url] : icons) out[id] = std::move(url);
  co_return Answer::resolve(std::move(out));
}

// The same directory as data_dir gives, with the failure worded for installation.
Outcome<fs::path> install_dir(const Invocation& inv) {
  auto dir = inv.app().app_data_dir();
  if (!dir) return failure("插件安装目录不可用: " + dir.error());
  return *dir;
}

// The MCP services a changing command hands to the bundle bindings.
struct BundleServices {
  // Shared ownership keeps the three services alive in the command's frame while the work uses
  // references to them.
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<mcp::secret_store::McpSecretStore> secrets;
  std::shared_ptr<mcp::SharedMcpManager> manager;
};

// Looks up all three together; if that fails, the error is already a complete answer and is
// returned without a fault around it.
std::expected<BundleServices, Answer> bundle_services(const Invocation& inv) {
  auto s = inv.services<storage::StorageEngine, mcp::secret_store::McpSecretStore, mcp::SharedMcpManager>(
      "storage", "secretStore", "manager");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, secrets, manager] = *s;
  return BundleServices{storage, secrets, manager};
}

Answer operation_answer(const Outcome<PluginOperationResult>& result, std::string_view operation) {
  if (!result) return fault(result.error(), operation);
  return Answer::resolve(AnswerJson(*result));
}

// Reads the page's request argument into T. The value passes through text to get from the
// invocation's JSON type to the market's, then read_json fills the value-initialised T. A request
// of the wrong shape is answered as an unreadable argument, with the detail of what did not fit.
template <typename T>
std::expected<T, Answer> read_request(const Invocation& inv) {
  auto raw = inv.arg<ipc::Json>("request");
  if (!raw) return std::unexpected(raw.error());
  T request{};
  if (auto read = market::read_json(json::parse(raw->dump()), request); !read)
    return std::unexpected(inv.unreadable("request", read.error().detail()));
  return request;
}

// The changing commands: the lifecycle lock for the whole command, the data
// directory, then `work` with the bundle MCP context. Callers pass `work` as a
// named callable: g++ 12 mishandles temporaries in a coroutine's arguments.
template <typename Work>
runtime::Task<Answer> locked_operation(const Invocation& inv, std::string_view operation, Work work) {
  // Checked before the lock, so a command without its services is answered without waiting for
  // another plugin change.
  auto services = bundle_services(inv);
  if (!services) co_return services.error();
  // The guard stays in this frame until the result has been turned into an answer, so commands
  // that come through here run one at a time. The context below also receives it.
  auto guard = co_await market::plugin_lifecycle_lock().lock();
  auto dir = install_dir(inv);
  if (!dir) co_return fault(dir.error(), operation);
  mcp::market::McpServices mcp{*services->storage, services->secrets, *services->manager,
                               inv.runtime().blocking().get_executor()};
  BundleMcpContext context{guard, inv.runtime(), inv.app(), mcp};
  // The context and the directory are locals of this frame and are passed on by reference;
  // awaiting the task here keeps them valid until the work is done.
  auto running = work(context, *dir);
  auto result = co_await std::move(running);
  co_return operation_answer(result, operation);
}

runtime::Task<Answer> plugin_install(Invocation inv) {
  auto request = read_request<market::PluginInstallRequest>(inv);
  if (!request) co_return request.error();
  // Capturing by reference works because this coroutine stays suspended, with the request in its
  // frame, until locked_operation has finished.
  auto work = [&](const BundleMcpContext& context, const fs::path& dir) {
    return market::plugin_install_impl(context, dir, *request);
  };
  auto running = locked_operation(inv, "plugin.install", std::move(work));
  co_return co_await std::move(running);
}

// Does not go through locked_operation: it takes no lifecycle lock here and needs no bundle
// services, which is why its table entry names none.
runtime::Task<Answer> plugin_preflight(Invocation inv) {
  constexpr std::string_view op = "plugin.preflight";
  auto request = read_request<market::PluginPreflightRequest>(inv);
  if (!request) co_return request.error();
  auto dir = data_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  auto checking = market::plugin_preflight_impl(inv.runtime(), *dir, std::move(*request));
  auto readiness = co_await std::move(checking);
  if (!readiness) co_return fault(readiness.error(), op);
  co_return Answer::resolve(AnswerJson(*readiness));
}

// Update, uninstall, enable and disable: the plugin the page names, changed
// by `Impl` (with the further arguments given).
template <auto Impl, typename... Extra>
runtime::Task<Answer> plugin_id_operation(Invocation inv, std::string_view operation, Extra... extra) {
  // Read before locked_operation starts, so a bad id is answered without taking the lock.
  auto id = inv.arg<std::string>("pluginId");
  if (!id) co_return id.error();
  // The further arguments follow the id; for plugin_enable the call becomes Impl(context, dir, id,
  // true).
  auto work = [&](const BundleMcpContext& context, const fs::path& dir) { return Impl(context, dir, *id, extra...); };
  auto running = locked_operation(inv, operation, std::move(work));
  co_return co_await std::move(running);
}

// Not a coroutine itself: it moves the invocation into the frame of plugin_id_operation and
// returns that task. The operation name is a string literal, so the view kept in that frame stays
// valid.
runtime::Task<Answer> plugin_update(Invocation inv) {
  return plugin_id_operation<&market::plugin_update_impl>(std::move(inv), "plugin.update");
}
runtime::Task<Answer> plugin_uninstall(Invocation inv) {
  return plugin_id_operation<&market::plugin_uninstall_impl>(std::move(inv), "plugin.uninstall");
}
// Enable and disable share one implementation and differ in the flag and in the operation name
// that a fault carries.
runtime::Task<Answer> plugin_enable(Invocation inv) {
  return plugin_id_operation<&market::plugin_set_enabled_impl>(std::move(inv), "plugin.enable", true);
}
runtime::Task<Answer> plugin_disable(Invocation inv) {
  return plugin_id_operation<&market::plugin_set_enabled_impl>(std::move(inv), "plugin.disable", false);
}

runtime::Task<Answer> plugin_set_component_enabled(Invocation inv) {
  auto request = read_request<market::PluginComponentStateRequest>(inv);
  if (!request) co_return request.error();
  auto work = [&](const BundleMcpContext& context, const fs::path& dir) {
    return market::plugin_set_component_enabled_impl(context, dir, *request);
  };
  auto running = locked_operation(inv, "plugin.component.set_enabled", std::move(work));
  co_return co_await std::move(running);
}

runtime::Task<Answer> plugin_list_installed(Invocation inv) {
  constexpr std::string_view op = "plugin.installed.list";
  auto dir = install_dir(inv);
  if (!dir) co_return fault(dir.error(), op);
  // These locks are installed-plugin data that goes into the answer, not mutexes; the command
  // itself takes no lifecycle lock.
  auto locks = market::plugin_list_installed_impl(*dir);
  if (!locks) co_return fault(locks.error(), op);
  AnswerJson out = AnswerJson::array();
  for (const auto& lock : *locks) out.push_back(lock);
  co_return Answer::resolve(std::move(out));
}

// Repeats the names that bundle_services looks up; a change to one needs the same change in the
// other.
constexpr std::string_view kBundleServices = "StorageEngine(storage),McpSecretStore(secretStore),McpManager(manager)";

// Besides the handler, each row repeats the argument its handler reads and, for the changing
// commands, the services it needs, so a renamed argument must be changed in both places.
constexpr std::array kEntries = {
    ipc::task_command("plugin_market_sync", &plugin_market_sync, "force", "", true),
    ipc::task_command("plugin_market_list", &plugin_market_list, "", "", true),
    ipc::task_command("plugin_market_get_detail", &plugin_market_get_detail, "pluginId", "", true),
    ipc::task_command("plugin_market_get_icons", &plugin_market_get_icons, "pluginIds", "", true),
    ipc::task_command("plugin_install", &plugin_install, "request", kBundleServices, true),
    ipc::task_command("plugin_preflight", &plugin_preflight, "request", "", true),
    ipc::task_command("plugin_update", &plugin_update, "pluginId", kBundleServices, true),
    ipc::task_command("plugin_uninstall", &plugin_uninstall, "pluginId", kBundleServices, true),
    ipc::task_command("plugin_enable", &plugin_enable, "pluginId", kBundleServices, true),
    ipc::task_command("plugin_disable", &plugin_disable, "pluginId", kBundleServices, true),
    ipc::task_command("plugin_set_component_enabled", &plugin_set_component_enabled, "request", kBundleServices, true),
    ipc::task_command("plugin_list_installed", &plugin_list_installed, "", "", true),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the life of the
// program.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

contracts::desktop_fault::ClientFaultV1 plugin_command_fault(std::string message, std::string_view operation) {
  // The same wrapping as the skill commands'.
  return skills::skill_command_fault(std::move(message), operation);
}

}  // namespace orvane::commands::plugin_market
