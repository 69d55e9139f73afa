// Session binding: pairing a chat session with one agent process and its
// private control server, reusing the pair while nothing of it changed, and
// reading and dropping it. Invariants:
// - A binding change of one session (bind, rebind, unbind) runs wholly under
//   that session's lock; different sessions bind in parallel.
// - `bindings` and `control_servers` are held only for one copy, insertion or
//   removal, never across an RPC, a database write or another service.
// - A bind that fails after its control server was registered leaves neither
//   its process nor its server behind, so a later bind never pairs a process
//   with a server whose endpoint and token it was not started with.
#include "agent_runtime/adapters/provider_credential_control.hpp"
#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/disabled_plugin_descriptor.hpp"
#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_packages.hpp"
#include "agent_runtime/service_prepare.hpp"
#include "agent_runtime/service_provider_config.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"
#include "mcp/market/persisted.hpp"
#include "platform/shell.hpp"
#include "plugin_market/agent_snapshot.hpp"
#include "python_components/tool_runner.hpp"
#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_actor.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

namespace fs = std::filesystem;
namespace cs = control_server;
using nlohmann::json;
using supervisor::PiProcessKey;

namespace {

// Turns a chat session's settings into a running agent process and keeps three records of it in
// step: the process with its control server, the entry in `bindings_` and the row in
// `agent_sessions`. A bind resolves the model route, takes the session lock and derives a process
// key; an equal, ready binding is reused, any other is replaced through a new server, process,
// model selection and database row, in that order. The entry in memory is published after the row
// is written, and the event pump starts last. Reads prefer memory and fall back to the row.
// Process exit and identity refresh take the same session lock before changing a record, and
// compare process or key so they leave a newer binding alone.
constexpr std::string_view kPersistBinding =
    "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
    "provider_id, account_id, runtime_package, runtime_version, resource_snapshot_hash, status, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, '@mariozechner/pi-coding-agent', ?, ?, 'ready', datetime('now')) "
    "ON CONFLICT(chat_session_id) DO UPDATE SET runtime_session_id = excluded.runtime_session_id, "
    "runtime_session_path = excluded.runtime_session_path, working_directory = excluded.working_directory, "
    "provider_id = excluded.provider_id, account_id = excluded.account_id, "
    "runtime_version = excluded.runtime_version, resource_snapshot_hash = excluded.resource_snapshot_hash, "
    "status = 'ready', updated_at = datetime('now')";

// Columns 0 to 4 describe the agent session and 5 to 8 the model route, which is why the reader
// passes 5 to `route_from_row`. The inner join yields no row when the chat session itself is gone.
constexpr std::string_view kStoredBinding =
    "SELECT s.runtime_session_id, s.resource_snapshot_hash, s.status, s.created_at, s.updated_at, "
    "c.llm_access_mode, c.llm_provider_id, c.llm_account_id, c.llm_model FROM agent_sessions s "
    "JOIN chat_sessions c ON c.id = s.chat_session_id WHERE s.chat_session_id = ?";

// The two fields are filled separately: a row whose session file has vanished still gives its id,
// and the new process then starts without a file to resume.
struct EarlierSession {
  std::optional<std::string> row_id;
  std::optional<fs::path> resume_file;
};

// A relative path is refused because its meaning would depend on the current directory. The
// `error_code` overload turns a failed file check into false instead of an exception.
bool is_existing_absolute_file(const std::string& path) {
  const fs::path file(path);
  std::error_code ec;
  return file.is_absolute() && fs::is_regular_file(file, ec);
}

// A hash starting with "0123456789abcdef" gives "snapshot:0123456789ab"; a shorter hash is used
// whole.
std::string snapshot_id_of(const std::string& hash) { return "snapshot:" + hash.substr(0, 12); }

}  // namespace

// Compares exactly, with no fallback to a related language: "en" or "zh-cn" is an error.
Result<std::string> normalize_response_locale(std::string_view locale) {
  if (locale == "zh-CN" || locale == "en-US") return std::string(locale);
  return fail(OrvaneError::invalid_input("agent response locale must be zh-CN or en-US"));
}

// Reads four columns in a row from `first`: access mode, provider, account, model. With 5 these
// are columns 5, 6, 7 and 8. Only the account may be null; any other gap fails rather than giving
// a half-filled route.
Result<llm::provider::ModelRoute> route_from_row(const storage::sqlite::Statement& row, int first) {
  const auto mode = row.column_optional_text(first);
  llm::provider::ModelRoute route;
  // A null mode is an empty optional, equals neither name and so ends in the error branch.
  if (mode == "managed") {
    route.access_mode = llm::provider::LlmAccessMode::Managed;
  } else if (mode == "byok") {
    route.access_mode = llm::provider::LlmAccessMode::Byok;
  } else {
    return fail(OrvaneError::validation("chat session has no model route"));
  }
  auto provider = row.column_optional_text(first + 1);
  if (!provider) return fail(OrvaneError::validation("session provider is missing"));
  route.provider_id = std::move(*provider);
  route.account_id = row.column_optional_text(first + 2);
  auto model = row.column_optional_text(first + 3);
  if (!model) return fail(OrvaneError::validation("session model is missing"));
  route.model_id = std::move(*model);
  return route;
}

// Writes the row as an insert that becomes an update when the chat session already has one. The
// update leaves `id` untouched, so callers pass the existing row's id to keep the record in memory
// equal to the database.
runtime::Task<Result<void>> Binding::persist_binding(std::string row_id, std::string session_id,
                                                     std::string runtime_session_id,
                                                     std::string runtime_session_path, PiProcessKey key) {
  namespace wa = storage::write_actor;
  // The order must match the nine placeholders of the statement; the package name and the status
  // are literals there and have no entry here.
  std::vector<json> params{row_id,
                           session_id,
                           runtime_session_id,
                           runtime_session_path,
                           key.working_directory,
                           key.provider_id,
                           key.account_id ? json(*key.account_id) : json(nullptr),
                           product::kRuntimeVersion,
                           key.snapshot_hash};
  co_return co_await wa::request<void>(parts_.storage->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{std::string(kPersistBinding), std::move(params), std::move(reply)};
  });
}

// Checks the request and resolves the route before taking the session lock, so a bad request fails
// without waiting for a bind in progress. The shared pointer keeps the object alive while the
// coroutine is suspended.
runtime::Task<Result<product::SessionBinding>> Binding::bind_session(
    std::shared_ptr<Binding> service, product::SessionBindRequest request) {
  if (auto valid = validate_session_id(request.session_id); !valid) co_return fail(valid.error());
  auto locale = normalize_response_locale(request.response_locale);
  if (!locale) co_return fail(locale.error());
  std::optional<llm::provider::ModelRoute> requested{request.model_route};
  auto route = co_await service->parts_.providers->resolve_route(std::move(requested));
  if (!route) co_return fail(route.error());
  // `lock` is declared before `guard` and so destroyed after it: the mutex outlives its own
  // release.
  auto lock = co_await service->session_lock(request.session_id);
  auto guard = co_await lock->lock();
  co_return co_await service->bind_locked(service, std::move(request), std::move(*route), std::move(*locale));
}

// Changes only the route: plugins, permission mode and locale are carried over from the current
// binding, and the normal bind then sees a different route and replaces the process.
runtime::Task<Result<product::SessionBinding>> Binding::set_route(std::shared_ptr<Binding> service,
                                                                  std::string session_id,
                                                                  llm::provider::ModelRoute route) {
  product::SessionBindRequest request;
  request.session_id = session_id;
  request.model_route = std::move(route);
  // Used when the session has no binding in memory; it has to be a locale that
  // `normalize_response_locale` accepts.
  request.response_locale = "en-US";
  if (auto current = co_await service->find_binding(session_id)) {
    request.preferred_plugin_ids = current->preferred_plugin_ids;
    request.permission_mode = current->permission_mode;
    request.response_locale = current->response_locale;
  }
  co_return co_await bind_session(std::move(service), std::move(request));
}

// Clears the way for a new process under the same session. The caller holds the session lock. A
// ready process is first asked whether it is in the middle of a run, and a run in progress refuses
// the change.
runtime::Task<Result<void>> Binding::replace_binding(const RuntimeBinding& current) {
  // A dead or unready old process has no run to wait for: it is replaced.
  if (co_await supervisor_.is_ready(current.process_key)) {
    auto probe = rpc::PiRpcCommand::get_state("settled-check-" + util::new_uuid_v4());
    auto answer = co_await supervisor_.request_rpc(current.process_key, std::move(probe), std::nullopt,
                                                   kSettleCheckTimeout);
    // A ready process that does not answer the probe counts as possibly busy: the error is
    // returned and the old binding stays as it was.
    if (!answer) co_return fail(answer.error());
    if (data_field(*answer, "isStreaming") == true)
      co_return fail(OrvaneError::validation("wait for the current Pi run to settle before changing route or plugins"));
  }
  // The process goes first; if its removal fails, the server and the entry remain, so the session
  // still points at the process it has.
  if (auto removed = co_await supervisor_.remove(current.process_key); !removed) co_return fail(removed.error());
  co_await drop_control_server(current.binding.session_id);
  auto guard = co_await bindings_lock_.write();
  bindings_.erase(current.binding.session_id);
  co_return Result<void>{};
}

// Cleanup for a bind that fails after its process was started. The removal's result is dropped
// because the caller already has the error to report, and the server is dropped whatever that
// result was.
runtime::Task<void> Binding::discard_new_process(const PiProcessKey& key, const std::string& session_id) {
  (void)co_await supervisor_.remove(key);
  co_await drop_control_server(session_id);
}

// Collects descriptors for plugins whose tools cannot be used at present, then starts a server
// offering the session's tools, its credentials and its trust prompts.
runtime::Task<Result<cs::ControlServer>> Binding::start_session_control_server(
    const cs::ControlServerConfig& config, const std::string& session_id, const PluginSelection& selection,
    chat::ChatPermissionMode mode, std::shared_ptr<cs::CredentialControlBackend> credentials) {
  auto installed = co_await mcp::market::configured_installed_mcp_plugins(parts_.storage->pool());
  if (!installed) co_return fail(OrvaneError::other(installed.error()));
  std::vector<cs::HostToolDescriptor> unavailable;
  std::vector<std::pair<std::string, std::string>> disabled;
  // Without a data directory the list of disabled plugins simply stays empty.
  if (auto data = parts_.app.shell.app_data_dir()) disabled = plugin_market::disabled_agent_plugin_catalog(*data);
  // The two loops add an entry only where a descriptor comes back; the preferred tool sources are
  // passed along for that decision.
  for (const auto& [id, name] : disabled)
    if (auto descriptor = disabled_plugin_descriptor(id, name, selection.preferred_tool_sources))
      unavailable.push_back(std::move(*descriptor));
  for (const auto& plugin : *installed)
    if (auto descriptor = mcp_plugin_state_descriptor(plugin, selection.preferred_tool_sources))
      unavailable.push_back(std::move(*descriptor));
  auto tools = adapters::RegistryToolControl::for_session(parts_.tools, selection.preferred_tool_sources,
                                                          std::move(unavailable), session_id, mode,
                                                          parts_.storage->writer());
  // The trust control is made for this session, so prompts arriving at this server carry its id
  // and can be cancelled with it.
  cs::ControlServerDependencies dependencies{std::move(tools), std::move(credentials),
                                             parts_.runs.project_trust_control(session_id)};
  co_return co_await cs::ControlServer::start(config, std::move(dependencies));
}

// Does the whole bind and must run under the session lock. Up to the registration of the server a
// failure only returns; after it, each failing exit also undoes what was started.
runtime::Task<Result<product::SessionBinding>> Binding::bind_locked(
    std::shared_ptr<Binding> self, product::SessionBindRequest request, llm::provider::ModelRoute route,
    std::string locale) {
  const std::string& session_id = request.session_id;
  auto cwd = co_await parts_.packages.session_working_directory(session_id);
  if (!cwd) co_return fail(cwd.error());
  auto selection = co_await parts_.packages.resolve_plugin_selection(request.preferred_plugin_ids);
  if (!selection) co_return fail(selection.error());
  const std::string provider = llm::provider::canonical_pi_provider_id(route.provider_id);
  // The key covers session, directory, provider, account, plugin snapshot and permission mode, so
  // a change in one of them asks for a different process.
  auto key = PiProcessKey::make(session_id, cwd->string(), provider, route.account_id, selection->snapshot.sha256,
                                request.permission_mode);
  if (!key) co_return fail(key.error());

  if (auto current = co_await find_binding(session_id)) {
    // Model and locale are not part of the key and are compared separately: the same account with
    // another model gives an equal key but an unequal route, and the process is replaced.
    // Readiness is asked last, only when all else matches.
    if (current->process_key == *key && current->binding.model_route == route && current->response_locale == locale &&
        current->permission_mode == request.permission_mode && co_await supervisor_.is_ready(current->process_key)) {
      co_await touch_binding(session_id);
      co_return current->binding;
    }
    if (auto replaced = co_await replace_binding(*current); !replaced) co_return fail(replaced.error());
  }

  EarlierSession earlier;
  {
    // The lease ends with this scope, so the connection is back in the pool before the slow start
    // of server and process.
    auto lease = co_await parts_.storage->pool().acquire();
    if (!lease) co_return fail(lease.error());
    auto row = lease->connection().prepare("SELECT id, runtime_session_path FROM agent_sessions WHERE chat_session_id = ?");
    if (!row) co_return fail(row.error());
    if (auto bound = row->bind_text(1, session_id); !bound) co_return fail(bound.error());
    auto found = row->step();
    if (!found) co_return fail(found.error());
    if (*found) {
      earlier.row_id = row->column_text(0);
      // A stored path that is relative or no longer a file is ignored rather than passed to the
      // new process.
      if (auto path = row->column_optional_text(1); path && is_existing_absolute_file(*path)) earlier.resume_file = *path;
    }
  }

  const bool managed = route.access_mode == llm::provider::LlmAccessMode::Managed;
  // Managed access uses one fixed account id, own keys use the route's account. The credential
  // control is given a set with this single provider and account pair.
  cs::CredentialRoute target{provider, managed ? std::string(adapters::kManagedAccountId) : route.account_id.value_or("")};
  auto credentials = std::make_shared<adapters::ProviderCredentialControl>(
      parts_.providers, parts_.config, route.model_id, std::set<cs::CredentialRoute>{target});
  // Asked before a server or process exists, so missing credentials leave nothing to undo.
  if (auto available = co_await credentials->ensure_available(target); !available) co_return fail(available.error());

  // Endpoint and token are made afresh for each new process. The same `control` value goes to the
  // server and into the launch spec, and that is what pairs them.
  cs::ControlServerConfig control{cs::ControlEndpoint::random_for_sidecar(), cs::generate_capability_token(),
                                  kControlFrameLimit};
  if (!parts_.app.shell.app_data_dir()) co_return fail(OrvaneError::config("plugin data directory is unavailable"));
  auto server = co_await start_session_control_server(control, session_id, *selection, request.permission_mode,
                                                      credentials);
  if (!server) co_return fail(server.error());

  std::optional<llm::provider::ProviderAccountSummary> account;
  if (!managed) {
    auto found = co_await parts_.providers->get_account(*route.account_id);
    if (!found) co_return fail(found.error());
    account = std::move(*found);
  }
  // Managed routes have no account record and pass null; the other mode passes the account loaded
  // above.
  auto documents = parts_.provider_config.provider_documents(session_id, route, account ? &*account : nullptr);
  if (!documents) co_return fail(documents.error());
  auto node = co_await parts_.preparation.prepared_node();
  if (!node) co_return fail(node.error());
  auto root = parts_.preparation.runtime_resource_root();
  if (!root) co_return fail(root.error());
  auto data = parts_.preparation.agent_data_dir();
  if (!data) co_return fail(data.error());
  std::error_code ec;
  // A directory that already exists is not an error here and leaves `ec` clear.
  fs::create_directories(*data, ec);
  if (ec) co_return fail(OrvaneError::io(ec, data->string()));
  auto doc_ai = python_components::agent_doc_ai_env_for_app(parts_.app.shell);
  if (!doc_ai) co_return fail(doc_ai.error());

  contracts::SidecarLaunchSpec spec;
  spec.node_executable = node->node_executable;
  spec.script = *root / "host.mjs";
  spec.data_dir = *data;
  // Empty for a first bind or a vanished file; otherwise the new process gets the earlier
  // session's file.
  spec.existing_session_path = earlier.resume_file;
  spec.control_endpoint = control.endpoint.uri();
  spec.capability_token = control.capability_token;
  spec.provider_account_map = std::move(documents->account_map);
  spec.provider_configs = std::move(documents->provider_configs);
  spec.managed_provider_config = std::move(documents->managed_config);
  spec.response_locale = locale;
  spec.extension_paths = selection->extension_paths;
  spec.skill_paths = selection->skill_paths;
  spec.prompt_paths = selection->prompt_paths;
  spec.theme_paths = selection->theme_paths;
  // The outer result was checked above; this tests the optional inside it, and an empty one adds
  // no variables.
  if (*doc_ai)
    for (auto& [name, value] : **doc_ai) spec.doc_ai_environment[name] = std::move(value);
  spec.timeout_ms = kLaunchTimeoutMs;
  spec.permission_mode = request.permission_mode;

  // From here the server is kept under the session id, outside this coroutine, so it no longer
  // goes away on its own when the bind returns an error.
  co_await keep_control_server(session_id, std::move(*server));
  logging::debug(kServiceLogTarget, "Agent launch prepared", {{"operation", "agent.runtime.bind"}});
  auto summary = co_await supervisor_.spawn_or_reuse(*key, std::move(spec));
  if (!summary) {
    // The spawn returned no process to remove, so only the server is dropped; the later failures
    // discard both.
    co_await drop_control_server(session_id);
    co_return fail(summary.error());
  }
  logging::debug(kServiceLogTarget, "Agent process ready", {{"operation", "agent.runtime.bind"}});
  json model{{"modelId", route.model_id}, {"provider", provider}};
  auto selected = co_await request_official(*key, "set_model", std::move(model), std::nullopt);
  // Folds two failures into one result: the request not getting through, and an answer in which
  // the agent refuses the model.
  Result<void> accepted = selected ? ensure_rpc_success(*selected) : fail(selected.error());
  if (!accepted) {
    co_await discard_new_process(*key, session_id);
    co_return fail(accepted.error());
  }
  // Stored only after the agent accepted the model, so a refused one does not become the chat
  // session's route.
  if (auto stored = co_await parts_.providers->update_session_route(session_id, route); !stored) {
    co_await discard_new_process(*key, session_id);
    co_return fail(stored.error());
  }
  // A known row keeps its id, as the upsert does; a new id is made only when the session has no
  // row yet.
  const std::string row_id = earlier.row_id.value_or(util::new_uuid_v4());
  if (auto persisted = co_await persist_binding(row_id, session_id, summary->runtime_session_id, summary->session_file, *key);
      !persisted) {
    co_await discard_new_process(*key, session_id);
    co_return fail(persisted.error());
  }

  const std::string now = util::now_rfc3339();
  product::SessionBinding binding{session_id, summary->runtime_session_id, selection->snapshot.snapshot_id,
                                  selection->snapshot.sha256, route, "ready", now, now};
  RuntimeBinding record{binding, *key, row_id, std::move(request.preferred_plugin_ids), request.permission_mode, locale};
  {
    // From this point `find_binding` can hand the new process to other callers, which is why the
    // row is written before.
    auto guard = co_await bindings_lock_.write();
    bindings_.insert_or_assign(session_id, std::move(record));
  }
  // A process that died meanwhile would leave a binding nothing can serve;
  // a live one gets its event pump before anyone can start a run on it.
  auto pumped = co_await parts_.runs.pump_events(std::move(self), *key);
  if (!pumped) {
    {
      auto guard = co_await bindings_lock_.write();
      // The entry goes before the process, so no caller is led to a process being removed. The
      // database row stays, and a later bind takes up its id and session file.
      bindings_.erase(session_id);
    }
    co_await discard_new_process(*key, session_id);
    co_return fail(pumped.error());
  }
  co_return binding;
}

// Answers from memory when the session is bound, otherwise rebuilds a binding from the database
// without starting a process. It does not take the session lock, so it never waits for a bind.
runtime::Task<Result<std::optional<product::SessionBinding>>> Binding::binding(std::string session_id) {
  if (auto current = co_await find_binding(session_id)) co_return std::optional(std::move(current->binding));
  auto lease = co_await parts_.storage->pool().acquire();
  if (!lease) co_return fail(lease.error());
  auto row = lease->connection().prepare(kStoredBinding);
  if (!row) co_return fail(row.error());
  if (auto bound = row->bind_text(1, session_id); !bound) co_return fail(bound.error());
  auto found = row->step();
  if (!found) co_return fail(found.error());
  // A session that was never bound is a normal case and gives an empty optional, not an error.
  if (!*found) co_return std::optional<product::SessionBinding>{};
  auto route = route_from_row(*row, 5);
  if (!route) co_return fail(route.error());
  product::SessionBinding stored;
  stored.session_id = session_id;
  stored.snapshot_sha256 = row->column_text(1);
  // The short id is not stored; it is derived again from the first 12 characters of the hash.
  stored.snapshot_id = snapshot_id_of(stored.snapshot_sha256);
  stored.runtime_session_id = row->column_text(0);
  stored.model_route = std::move(*route);
  // Anything but "ready" is reported as "stale", so callers meet just two states.
  stored.status = row->column_text(2) == "ready" ? "ready" : "stale";
  stored.bound_at = row->column_text(3);
  stored.last_used_at = row->column_text(4);
  co_return std::optional(std::move(stored));
}

// Unlike a bare removal, the unbind waits for a bind in progress of the same
// session, so that bind cannot put its binding back after the unbind answered.
runtime::Task<Result<void>> Binding::unbind_session(std::string session_id) {
  auto lock = co_await session_lock(session_id);
  auto session_guard = co_await lock->lock();
  {
    auto guard = co_await bindings_lock_.write();
    auto it = bindings_.find(session_id);
    if (it != bindings_.end()) {
      // Copied because the key lives in the entry that the next line erases.
      const PiProcessKey key = it->second.process_key;
      bindings_.erase(it);
      if (auto removed = co_await supervisor_.remove(key); !removed) co_return fail(removed.error());
    }
  }
  // Also reached when memory holds no binding, so unbinding an unbound session succeeds and still
  // clears a server kept for it.
  co_await drop_control_server(session_id);
  co_return Result<void>{};
}

// Processes stop before their servers, so an agent shutting down does not lose its control
// endpoint first. If the stop fails, the servers are left in place.
runtime::Task<Result<void>> Binding::shutdown() {
  if (auto stopped = co_await supervisor_.shutdown_all(kShutdownGrace); !stopped) co_return fail(stopped.error());
  auto guard = co_await control_servers_lock_.lock();
  control_servers_.clear();
  co_return Result<void>{};
}

// Under the session's lock, so a bind or unbind in progress finishes first;
// a process registered since under the same key is a rebinding and stays.
runtime::Task<void> Binding::forget_ended_process(supervisor::PiProcessKey key,
                                                  std::weak_ptr<supervisor::SupervisedProcess> ended) {
  auto lock = co_await session_lock(key.session_id);
  auto session_guard = co_await lock->lock();
  if (auto current = co_await supervisor_.process(key)) {
    // Compares the process object, not the key, because a rebind with the same settings has an
    // equal key. If the ended process object is already gone, `lock()` gives null, which differs
    // from a live one, and nothing is removed.
    if (*current != ended.lock()) co_return;
    if (auto removed = co_await supervisor_.remove(key); !removed) {
      logging::warn(kServiceLogTarget, "Pi process exit cleanup failed",
                    {{"operation", "agent.runtime.unexpected_exit"},
                     {"error_category", removed.error().diagnostic_category()}});
      // The process is still registered, so its binding and server are left too.
      co_return;
    }
  }
  {
    auto guard = co_await bindings_lock_.write();
    auto it = bindings_.find(key.session_id);
    // The session may by now be bound under another key; returning here also spares the control
    // server, which then belongs to that newer binding.
    if (it == bindings_.end() || it->second.process_key != key) co_return;
    bindings_.erase(it);
  }
  co_await drop_control_server(key.session_id);
}

// Stores the new identity into the binding present at store time, and only
// while it still runs the same process, so a rebind that finished meanwhile
// is never undone.
runtime::Task<Result<product::SessionBinding>> Binding::refresh_binding_identity(std::string session_id) {
  // Asks the agent for its current session id and file without holding the session lock, so a slow
  // answer does not block a bind; the lock is taken only for the store.
  auto binding = co_await require_binding(session_id);
  if (!binding) co_return fail(binding.error());
  auto probe = rpc::PiRpcCommand::get_state("identity-" + util::new_uuid_v4());
  auto answer = co_await supervisor_.request_rpc(binding->process_key, std::move(probe), std::nullopt, kOfficialRpcTimeout);
  if (!answer) co_return fail(answer.error());
  if (auto accepted = ensure_rpc_success(*answer); !accepted) co_return fail(accepted.error());
  const json id = data_field(*answer, "sessionId");
  // Both fields must be strings before anything is changed, so a partial answer leaves the
  // supervisor, the row and the entry as they were.
  if (!id.is_string()) co_return fail(OrvaneError::runtime_unavailable("Pi returned no session identity"));
  const json file = data_field(*answer, "sessionFile");
  if (!file.is_string()) co_return fail(OrvaneError::runtime_unavailable("Pi returned no session file"));
  const std::string runtime_session_id = id.get<std::string>();
  const std::string session_file = file.get<std::string>();
  // Changes the local copy only; the shared entry is updated at the end.
  binding->binding.runtime_session_id = runtime_session_id;
  binding->binding.last_used_at = util::now_rfc3339();
  auto refreshed = co_await supervisor_.refresh_session_identity(binding->process_key, runtime_session_id, session_file);
  if (!refreshed) co_return fail(refreshed.error());
  // Under the session lock no rebind can finish between the check and the store.
  auto lock = co_await session_lock(session_id);
  auto session_guard = co_await lock->lock();
  auto present = co_await find_binding(session_id);
  // Unbound or rebound during the request: the caller gets the identity it asked about, but
  // neither the row nor the entry is touched.
  if (!present || !(present->process_key == binding->process_key)) co_return binding->binding;
  if (auto persisted = co_await persist_binding(binding->agent_session_id, session_id, runtime_session_id, session_file,
                                                binding->process_key);
      !persisted)
    co_return fail(persisted.error());
  {
    auto guard = co_await bindings_lock_.write();
    // The entry is looked up again because the database write was awaited without
    // `bindings_lock_`. Only the identity and the time of use are assigned, so the rest of the
    // record keeps its present values.
    if (auto it = bindings_.find(session_id); it != bindings_.end() && it->second.process_key == binding->process_key) {
      it->second.binding.runtime_session_id = binding->binding.runtime_session_id;
      it->second.binding.last_used_at = binding->binding.last_used_at;
    }
  }
  co_return binding->binding;
}

}  // namespace orvane::agent_runtime::service
