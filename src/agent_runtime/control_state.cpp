/*
 * Supplies what a control server starts from and holds: a random socket path, a capability token,
 * checks on its limits, and the locks and leases. Leases belong to one ControlState and are
 * guarded by its mutex, while the browser lock and the route flags are shared by the whole
 * process.
 */
#include "agent_runtime/control_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/uuid.hpp"

namespace orvane::agent_runtime::control_server {

namespace {

// The simple form: the hyphenated form without its hyphens.
std::string simple_uuid() {
  std::string id = util::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

std::filesystem::path sidecar_parent() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link here falls through to "/tmp", as a missing
    // or foreign directory does.
    if (::lstat(runtime_dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) return runtime_dir;
  }
  return "/tmp";
}

}  // namespace

std::string ControlEndpoint::uri() const { return "unix://" + path.string(); }

ControlEndpoint ControlEndpoint::random_for_sidecar() {
  // The first 12 digits come before the UUID's version digit, so all of them are random. The name
  // stays short because listen_at refuses a path that does not fit sun_path.
  return {sidecar_parent() / ("orvane-" + simple_uuid().substr(0, 12)) / "control.sock"};
}

Result<void> ControlServerConfig::validate() const {
  if (capability_token.size() < kMinCapabilityTokenBytes)
    return fail(OrvaneError::security_violation("agent control capability token is too short"));
  if (max_frame_bytes == 0) return fail(OrvaneError::validation("agent control frame limit must be positive"));
  if (frame_deadline <= std::chrono::milliseconds::zero())
    return fail(OrvaneError::validation("agent control frame deadline must be positive"));
  if (proof_deadline <= std::chrono::milliseconds::zero())
    return fail(OrvaneError::validation("agent control proof deadline must be positive"));
  if (max_connections == 0) return fail(OrvaneError::validation("agent control connection limit must be positive"));
  return {};
}

std::string generate_capability_token() { return simple_uuid() + simple_uuid(); }

bool constant_time_eq(std::string_view a, std::string_view b) {
  const std::size_t longest = std::max(a.size(), b.size());
  // Seeding with the lengths matters because missing bytes read as 0 below: "a" and "a" plus a
  // zero byte differ only here (1 ^ 2 = 3). The loop has no early exit, so its length does not
  // reveal where the first difference lies.
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < longest; ++i) {
    auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<std::size_t>(x ^ y);
  }
  return diff == 0;
}

std::shared_ptr<runtime::AsyncMutex> global_browser_lock() {
  static const auto lock = std::make_shared<runtime::AsyncMutex>();
  return lock;
}

Result<RoutePermit> acquire_credential_route_guard(const CredentialRoute& route) {
  static std::mutex mutex;
  static std::map<CredentialRoute, std::shared_ptr<std::atomic<bool>>> locks;
  std::shared_ptr<std::atomic<bool>> held;
  {
    // The mutex covers only the map lookup. Entries are never erased, so every call for a route
    // meets the same flag.
    std::lock_guard guard(mutex);
    auto& entry = locks[route];
    if (!entry) entry = std::make_shared<std::atomic<bool>>(false);
    held = entry;
  }
  bool expected = false;
  // Fails at once instead of waiting when the flag is already set; the exchange lets just one of
  // several racing callers win.
  if (!held->compare_exchange_strong(expected, true))
    return fail(OrvaneError::validation("credential already has an active modification lease"));
  return RoutePermit(std::move(held));
}

void release_owner_credential_leases(ControlState& state, std::string_view owner) {
  std::lock_guard guard(state.leases_mutex);
  std::erase_if(state.leases, [&](const auto& entry) { return entry.second.owner == owner; });
}

void release_all_credential_leases(ControlState& state) {
  std::lock_guard guard(state.leases_mutex);
  state.leases.clear();
}

}  // namespace orvane::agent_runtime::control_server
