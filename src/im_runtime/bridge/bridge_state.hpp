// The state shared by the bridge's accept loop, its connection tasks and its
// two event subscribers. Invariants:
// - Cursors come from one counter and are taken while the buffer's lock is
//   held, for events and gap marks alike, so the buffer is in cursor order
//   and a poller that goes on from its last cursor never skips an event.
// - Only events of the bridge's own sessions (the keys of the session-mode
//   map) are buffered, and only permission requests it buffered for them can
//   be answered through it.
// - No two of the bridge's locks are ever held at once, and none is held
//   across a call into the agent runtime or the database.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/permission_mode.hpp"
#include "config/fwd.hpp"
#include "im_runtime/bridge/bridge_runtime.hpp"
#include "im_runtime/bridge/event_buffer.hpp"
#include "im_runtime/bridge/execution_registry.hpp"
#include "llm/fwd.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "storage/fwd.hpp"

namespace orvane::im_runtime::bridge {

inline constexpr std::size_t kMaxPendingPermissions = 512;

// The waits of the bridge; tests shorten them.
struct BridgeLimits {
  std::chrono::steady_clock::duration poll_wait = std::chrono::seconds(25);
  std::chrono::steady_clock::duration request_read = std::chrono::seconds(30);
};

// What the bridge is built over.
struct BridgeServices {
  std::shared_ptr<BridgeRuntime> runtime;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<llm::provider::LlmProviderService> providers;
  // Whose chat sessions the bridge creates and lists.
  std::shared_ptr<config::ConfigService> config;
  // The only folder attachments may come from.
  std::filesystem::path attachments_dir;
  BridgeLimits limits{};
};

struct BridgeState {
  explicit BridgeState(BridgeServices services) : services(std::move(services)) {}

  runtime::Task<void> push_event(std::string source, nlohmann::json payload);
  runtime::Task<std::vector<BufferedEvent>> events_after(std::string session_id, std::optional<std::string> execution_id,
                                                         std::uint64_t after);
  runtime::Task<bool> has_gap(std::string session_id, std::optional<std::string> execution_id, std::uint64_t after);
  runtime::Task<void> mark_active_streams_gapped();

  runtime::Task<bool> is_bridge_session(const std::string& session_id);
  // The session of a buffered, unanswered permission request.
  runtime::Task<std::optional<std::string>> permission_session(const std::string& request_id);
  runtime::Task<void> forget_permission(const std::string& request_id);

  BridgeServices services;

  runtime::AsyncMutex buffer_lock;
  EventBuffer buffer;
  std::atomic<std::uint64_t> next_cursor{0};
  // Wakes every poll waiting at the time of a push or a gap mark.
  runtime::Broadcast<std::monostate> notifier{1};

  runtime::AsyncRwLock modes_lock;
  std::map<std::string, chat::ChatPermissionMode> modes;

  runtime::AsyncRwLock registry_lock;
  ActiveExecutionRegistry registry;

  // Set by the IM runtime while its connector serves an identity window.
  std::atomic<bool> identity_window_open{false};

  runtime::AsyncMutex permissions_lock;
  std::map<std::string, std::string> permissions;  // request id -> chat session id
  std::deque<std::string> permission_order;        // oldest first, for the bound
};

}  // namespace orvane::im_runtime::bridge
