// A control server's configuration and the state its accept loop, connection
// tasks and dispatch share, and the two process-wide locks every server of
// the process holds: the credential route locks (one permit per route, taken
// without waiting) and the managed-browser lock. Invariants:
// - A route is locked exactly as long as a permit for it exists; a lease holds
//   its route's permit, so dropping the lease frees the route.
// - The lease map, the active-call set and the route-lock map are behind
//   blocking mutexes held only for one map operation, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent_runtime/control_protocol.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::agent_runtime::control_server {

inline constexpr std::size_t kMinCapabilityTokenBytes = 32;
inline constexpr std::size_t kDefaultMaxFrameBytes = 2 * 1024 * 1024;
// A frame begun must end within this, or the connection closes: between
// frames an agent may stay quiet as long as it likes.
inline constexpr std::chrono::milliseconds kDefaultFrameDeadline{30'000};
// A connection has this long from its accept to send a request that passes
// the token and version checks; until then it may also give its place up to
// a newcomer once the server holds `max_connections`.
inline constexpr std::chrono::milliseconds kDefaultProofDeadline{5'000};
inline constexpr std::size_t kDefaultMaxConnections = 64;

struct ControlEndpoint {
  std::filesystem::path path;

  // "unix://" + the path.
  std::string uri() const;

  // A fresh "orvane-" + 12 hex digits directory with "control.sock" in it,
  // under $XDG_RUNTIME_DIR when that is an absolute directory of this user,
  // else under /tmp. The server makes the directory when it starts.
  static ControlEndpoint random_for_sidecar();
};

struct ControlServerConfig {
  ControlEndpoint endpoint;
  std::string capability_token;
  std::size_t max_frame_bytes = kDefaultMaxFrameBytes;
  std::chrono::milliseconds frame_deadline = kDefaultFrameDeadline;
  std::chrono::milliseconds proof_deadline = kDefaultProofDeadline;
  std::size_t max_connections = kDefaultMaxConnections;

  Result<void> validate() const;
};

struct ControlServerDependencies {
  std::shared_ptr<HostToolControlBackend> host_tools;
  std::shared_ptr<CredentialControlBackend> credentials;
  std::shared_ptr<ProjectTrustControlBackend> project_trust;  // may be null
};

// 64 lower-case hex digits from two random version-4 UUIDs.
std::string generate_capability_token();

// Equal bytes; the time depends only on the longer length.
bool constant_time_eq(std::string_view a, std::string_view b);

std::shared_ptr<runtime::AsyncMutex> global_browser_lock();

// The held permit of one route's lock; frees the route when destroyed.
class RoutePermit {
 public:
  explicit RoutePermit(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
  RoutePermit(RoutePermit&&) noexcept = default;
  RoutePermit& operator=(RoutePermit&&) noexcept = default;
  ~RoutePermit() {
    if (held_) held_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

// The route's permit, or Validation "credential already has an active
// modification lease" when any server of the process holds it. Never waits.
Result<RoutePermit> acquire_credential_route_guard(const CredentialRoute& route);

struct CredentialLease {
  std::string provider_id;
  std::string account_id;
  std::string owner;
  RoutePermit route_permit;
};

struct ControlState {
  ControlServerConfig config;
  ControlServerDependencies dependencies;
  std::mutex leases_mutex;
  std::map<std::string, CredentialLease> leases;
  std::mutex active_calls_mutex;
  std::set<std::string> active_call_ids;
  std::shared_ptr<runtime::AsyncMutex> browser_lock;
};

void release_owner_credential_leases(ControlState& state, std::string_view owner);
void release_all_credential_leases(ControlState& state);

}  // namespace orvane::agent_runtime::control_server
