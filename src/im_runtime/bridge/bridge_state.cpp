/*
 * Takes in runtime events for the bridge's sessions and answers the pollers' questions about them.
 * An event passes the session filter, updates the execution registry or the pending permissions,
 * then gets its cursor and enters the buffer; last, the notifier wakes waiting polls. Each lock is
 * released before the next is taken, so the order of these steps is what keeps the views
 * consistent.
 */
#include "im_runtime/bridge/bridge_state.hpp"

#include <algorithm>

namespace orvane::im_runtime::bridge {

namespace {

// The result points into `payload` and is valid only until that is moved or changed; a missing or
// non-string member gives null.
const std::string* string_member(const nlohmann::json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Matches {"event": {"kind": "settled"}}; a payload without that path counts as not settled.
bool is_settled(const nlohmann::json& payload) {
  static const nlohmann::json::json_pointer kKind("/event/kind");
  return payload.contains(kKind) && payload.at(kKind) == "settled";
}

}  // namespace

runtime::Task<void> BridgeState::push_event(std::string source, nlohmann::json payload) {
  const std::string* session = string_member(payload, "sessionId");
  if (!session || !co_await is_bridge_session(*session)) co_return;
  BufferedEvent event{*session, std::nullopt, {}, std::move(source), 0};
  if (const auto* execution = string_member(payload, "executionId")) event.execution_id = *execution;

  // Done before the event is buffered, so a poller that reads the settled event finds the registry
  // already updated.
  if (event.source == "agent" && event.execution_id && is_settled(payload)) {
    auto guard = co_await registry_lock.write();
    registry.settle(event.session_id, *event.execution_id);
  }
  if (event.source == "permission") {
    if (const auto* id = string_member(payload, "id")) {
      auto guard = co_await permissions_lock.lock();
      // A repeated id updates its session but keeps its place in the queue, so the map and the
      // queue hold the same ids. With 512 pending, a new id pushes out the oldest.
      if (permissions.insert_or_assign(*id, event.session_id).second) permission_order.push_back(*id);
      while (permission_order.size() > kMaxPendingPermissions) {
        permissions.erase(permission_order.front());
        permission_order.pop_front();
      }
    }
  }
  // Moved only now, because the lookups above still read from `payload`.
  event.payload = std::move(payload);
  {
    auto guard = co_await buffer_lock.lock();
    // fetch_add gives the old value, so the first cursor is 1 and a poll after 0 misses nothing.
    event.cursor = next_cursor.fetch_add(1) + 1;
    buffer.push(std::move(event));
  }
  // Sent after the buffer's lock is released and the event is in place, so a woken poll can read
  // it at once.
  notifier.send({});
}

runtime::Task<std::vector<BufferedEvent>> BridgeState::events_after(std::string session_id,
                                                                    std::optional<std::string> execution_id,
                                                                    std::uint64_t after) {
  auto guard = co_await buffer_lock.lock();
  co_return buffer.events_after(session_id, execution_id, after);
}

runtime::Task<bool> BridgeState::has_gap(std::string session_id, std::optional<std::string> execution_id,
                                         std::uint64_t after) {
  auto guard = co_await buffer_lock.lock();
  co_return buffer.has_gap(session_id, execution_id, after);
}

runtime::Task<void> BridgeState::mark_active_streams_gapped() {
  std::vector<std::pair<std::string, std::optional<std::string>>> scopes;
  {
    auto guard = co_await registry_lock.read();
    scopes = registry.scopes();
  }
  if (scopes.empty()) co_return;
  {
    auto guard = co_await buffer_lock.lock();
    // One mark serves all scopes and uses up a cursor. If the last cursor was 7, the mark is 8: a
    // poll after 7 sees the gap, one after 8 does not.
    const std::uint64_t mark = next_cursor.fetch_add(1) + 1;
    for (const auto& [session, execution] : scopes) buffer.mark_gap(session, execution, mark);
  }
  notifier.send({});
}

// The id is taken by reference across a suspension, so the caller must keep it alive until the
// task ends; push_event does so through its payload.
runtime::Task<bool> BridgeState::is_bridge_session(const std::string& session_id) {
  auto guard = co_await modes_lock.read();
  co_return modes.contains(session_id);
}

runtime::Task<std::optional<std::string>> BridgeState::permission_session(const std::string& request_id) {
  auto guard = co_await permissions_lock.lock();
  auto it = permissions.find(request_id);
  if (it == permissions.end()) co_return std::nullopt;
  // Returns a copy, since the entry may be evicted once the lock is released.
  co_return it->second;
}

runtime::Task<void> BridgeState::forget_permission(const std::string& request_id) {
  auto guard = co_await permissions_lock.lock();
  // The queue is searched only if the map held the id; both must drop it together.
  if (permissions.erase(request_id) > 0) std::erase(permission_order, request_id);
}

}  // namespace orvane::im_runtime::bridge
