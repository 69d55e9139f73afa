// What is bound now, each map under its own lock, and the commands sent to a
// bound process.
#include "agent_runtime/service_bound_sessions.hpp"

#include "agent_runtime/adapters/registry_tool_control.hpp"

namespace orvane::agent_runtime::service {

namespace cs = control_server;
using nlohmann::json;
using supervisor::PiProcessKey;

// The map's lock covers only the lookup: the caller gets a shared pointer and waits on the
// session's mutex after this has returned. Waiting for one busy session therefore never holds up
// lookups for the others.
runtime::Task<std::shared_ptr<runtime::AsyncMutex>> BoundSessions::session_lock(const std::string& session_id) {
  auto guard = co_await session_locks_lock_.lock();
  auto& entry = session_locks_[session_id];
  // A new id leaves a null pointer in the map, filled here while the guard is still held, so two
  // first callers for one session cannot end up with different mutexes.
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  co_return entry;
}

runtime::Task<std::optional<RuntimeBinding>> BoundSessions::find_binding(const std::string& session_id) {
  auto guard = co_await bindings_lock_.read();
  auto it = bindings_.find(session_id);
  if (it == bindings_.end()) co_return std::nullopt;
  // Returns a copy, which stays valid across later suspensions but is only a snapshot: unless the
  // caller holds the session's lock, a rebind may already have replaced the entry.
  co_return it->second;
}

runtime::Task<Result<RuntimeBinding>> BoundSessions::require_binding(std::string session_id) {
  auto found = co_await find_binding(session_id);
  if (!found) co_return fail(OrvaneError::runtime_unavailable("agent session is not bound"));
  co_return std::move(*found);
}

runtime::Task<void> BoundSessions::drop_control_server(const std::string& session_id) {
  // Declared before the guard, so it is destroyed after it: the map's lock is released first, and
  // the removed server is torn down without blocking other sessions.
  std::optional<cs::ControlServer> dropped;
  auto guard = co_await control_servers_lock_.lock();
  if (auto it = control_servers_.find(session_id); it != control_servers_.end()) {
    dropped.emplace(std::move(it->second));
    control_servers_.erase(it);
  }
}

runtime::Task<void> BoundSessions::touch_binding(const std::string& session_id) {
  auto guard = co_await bindings_lock_.write();
  // Looks the entry up instead of using `operator[]`, which would create an empty binding for a
  // session that has none.
  if (auto it = bindings_.find(session_id); it != bindings_.end()) it->second.last_used = std::chrono::steady_clock::now();
}

runtime::Task<void> BoundSessions::keep_control_server(std::string key, control_server::ControlServer server) {
  auto guard = co_await control_servers_lock_.lock();
  // A server already kept under this key is replaced; `emplace` would keep the old one.
  control_servers_.insert_or_assign(std::move(key), std::move(server));
}

runtime::Task<std::size_t> BoundSessions::control_server_count() {
  auto guard = co_await control_servers_lock_.lock();
  co_return control_servers_.size();
}

runtime::Task<std::optional<PiProcessKey>> BoundSessions::bound_process(const std::string& provider_id,
                                                                        const std::optional<std::string>& account_id) {
  auto guard = co_await bindings_lock_.read();
  // Several sessions can match; the map is ordered, so the one with the smallest session id wins.
  // A missing account matches only a binding that has no account either.
  for (const auto& [session, binding] : bindings_)
    if (binding.process_key.provider_id == provider_id && binding.process_key.account_id == account_id)
      co_return binding.process_key;
  co_return std::nullopt;
}

runtime::Task<void> BoundSessions::grant_tool_call(const supervisor::PiProcessKey& key,
                                                   const std::array<std::string, 3>& call,
                                                   const std::optional<std::string>& context_id) {
  // Only the control server of the asking process's binding takes the grant.
  auto binding = co_await find_binding(key.session_id);
  // If the session was rebound while the user was deciding, the keys differ and the approval is
  // dropped, so it cannot pass to the new process. `find_binding` has released its lock by now, so
  // the two map locks are not held together.
  if (!binding || binding->process_key != key) co_return;
  auto guard = co_await control_servers_lock_.lock();
  auto it = control_servers_.find(key.session_id);
  if (it == control_servers_.end()) co_return;
  auto tools = std::dynamic_pointer_cast<adapters::RegistryToolControl>(it->second.state()->dependencies.host_tools);
  // The guard is still held here, so the server cannot leave the map during the grant. With
  // another kind of tool backend the cast gives null and nothing is recorded.
  if (tools) tools->grant_approval(call[0], call[1], call[2], context_id);
}

runtime::Task<Result<json>> BoundSessions::official_for(const supervisor::PiProcessKey& key, std::string command,
                                                        json params) {
  auto answer = co_await request_official(key, std::move(command), std::move(params), std::nullopt);
  if (!answer) co_return fail(answer.error());
  // The first check catches a request that got no answer, this one an answer that itself reports
  // failure. Callers see both as a plain error.
  if (auto accepted = ensure_rpc_success(*answer); !accepted) co_return fail(accepted.error());
  co_return std::move(*answer);
}

runtime::Task<Result<json>> BoundSessions::official_for_session(std::string session_id, std::string command,
                                                                json params) {
  auto binding = co_await require_binding(std::move(session_id));
  if (!binding) co_return fail(binding.error());
  co_return co_await official_for(binding->process_key, std::move(command), std::move(params));
}

runtime::Task<Result<nlohmann::json>> BoundSessions::request_official(supervisor::PiProcessKey key,
                                                                      std::string command, nlohmann::json params,
                                                                      std::optional<std::string> run_id) {
  // Touched before sending, so idle time counts from the request, not from its answer.
  co_await touch_binding(key.session_id);
  auto line = official_command(command, params);
  co_return co_await supervisor_.request_official_command(key, std::move(line), std::move(run_id), limits_.rpc);
}

runtime::Task<BoundSessions::LastUses> BoundSessions::last_uses(const std::set<std::string>& busy) {
  LastUses uses;
  auto guard = co_await bindings_lock_.read();
  // The time comes first in each pair, so a plain sort puts the longest unused session in front.
  for (const auto& [session_id, binding] : bindings_)
    if (!busy.contains(session_id)) uses.emplace_back(binding.last_used, session_id);
  co_return uses;
}

runtime::Task<void> BoundSessions::erase_binding(const std::string& session_id) {
  auto guard = co_await bindings_lock_.write();
  // Removes the map entry only; the session's control server stays until `drop_control_server`. An
  // unknown id is a no-op.
  bindings_.erase(session_id);
}

}  // namespace orvane::agent_runtime::service
