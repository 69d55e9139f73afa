// The IM runtime service: one per application. It owns the connector process
// (started only from the installed copy, confirmed after 750 ms, never
// restarted on its own), the pairing setup processes, the connection phases
// and the credential availability set.
// Lock order: the connect lock, then the setup-process map, then a setup
// handle; the running-connector slot is never held with the setup map, and
// the connection-status map is taken only after the slot is released (and
// may be taken while the setup map is held, never the other way). The
// install lock covers every install, from the page's and from a start's.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "im_runtime/manager/installation.hpp"
#include "im_runtime/types.hpp"
#include "llm/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::im_runtime::bridge {
class ImAgentBridgeHandle;
}
namespace orvane::im_runtime::secret_store {
class ImSecretStore;
}

namespace orvane::im_runtime::manager {

using types::ImAccountSummary;
using types::ImConnectionPhase;
using types::ImConnectionStatus;
using types::ImPlatform;
using types::ImProcessStatus;
using types::ImRuntimeStatus;

// The fixed waits; tests shorten them.
struct ManagerLimits {
  std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(600);
  std::chrono::steady_clock::duration identity_window = std::chrono::seconds(300);
  // How long a started connector must stay up to count as started.
  std::chrono::steady_clock::duration start_confirmation = std::chrono::milliseconds(750);
};

struct IdentityWindow {
  ImPlatform platform = ImPlatform::WeChat;
  std::string id;
};

struct RunningSidecar {
  runtime::Child child;
  std::optional<IdentityWindow> window;
};

struct SetupChild {
  explicit SetupChild(runtime::Child c) : child(std::move(c)) {}
  runtime::AsyncMutex lock;
  runtime::Child child;
  // Ended by a stop rather than a disconnect; guarded by the setup-process map.
  bool stopped = false;
};

struct ManagerServices {
  runtime::Runtime* rt = nullptr;
  platform::Shell* shell = nullptr;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<llm::provider::LlmProviderService> providers;
  std::shared_ptr<bridge::ImAgentBridgeHandle> bridge;
  std::shared_ptr<secret_store::ImSecretStore> secrets;
  ManagerLimits limits{};
};

// "im_runtime_process_exited" for an early exit of the connector, else
// "im_runtime_start_failed".
std::string runtime_start_failure_code(const OrvaneError& error);
// "data:image/png;base64,…" of a PNG of 1 to 1,048,576 bytes; nothing for a
// missing, empty, oversized, non-regular or non-PNG file.
Result<std::optional<std::string>> qr_image_data_url(const std::filesystem::path& path);

class ImRuntimeManager : public std::enable_shared_from_this<ImRuntimeManager> {
 public:
  // Fails with "app_data_dir_unavailable" when the data directory cannot be resolved.
  static Result<std::shared_ptr<ImRuntimeManager>> create(ManagerServices services);
  explicit ImRuntimeManager(ManagerServices services);

  runtime::Task<Result<ImRuntimeStatus>> install();
  runtime::Task<Result<ImRuntimeStatus>> status();
  runtime::Task<Result<ImRuntimeStatus>> start();
  runtime::Task<Result<ImRuntimeStatus>> start_with_current_credential_availability();
  runtime::Task<Result<ImRuntimeStatus>> start_inner(std::optional<IdentityWindow> window);
  runtime::Task<Result<ImRuntimeStatus>> stop();
  // Stop, then the bridge's accept loop ends. Never fails.
  runtime::Task<void> shutdown();
  // The same for the exit handler, which blocks on it off the runtime's threads.
  void shutdown_blocking();

  runtime::Task<Result<ImConnectionStatus>> connect(ImPlatform platform);
  runtime::Task<Result<ImConnectionStatus>> disconnect(ImPlatform platform);
  runtime::Task<Result<ImConnectionStatus>> set_allow_from(ImPlatform platform, std::string user_id);
  runtime::Task<Result<ImConnectionStatus>> begin_authorization(ImPlatform platform);
  runtime::Task<Result<ImConnectionStatus>> connection_status(ImPlatform platform);
  runtime::Task<Result<std::vector<ImProcessStatus>>> resume_connected_accounts();

  runtime::Task<Result<std::vector<ImAccountSummary>>> list_accounts();
  runtime::Task<Result<types::ImStorageConsent>> storage_consent();
  runtime::Task<Result<void>> set_storage_consent(types::ImStorageConsent consent);
  runtime::Task<Result<std::vector<types::ImMigrationReceipt>>> migration_receipts();

  // Paths under the application data directory D.
  Result<std::filesystem::path> runtime_dir() const;  // D/im-runtime/runtime
  Result<std::filesystem::path> data_dir() const;     // D/im-runtime/data, created
  Result<std::filesystem::path> config_path() const;  // D/im-runtime/config.toml, folder created

 private:
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> resource_dir() const;

  runtime::Task<Result<void>> exec_write(std::string sql, std::vector<nlohmann::json> params);
  // String views: every caller passes texts that outlive the call, and a view
  // is safe as a coroutine argument where a temporary std::string is not.
  runtime::Task<Result<void>> persist_runtime_state(std::string_view install, std::string_view process,
                                                    std::optional<std::string_view> code);
  runtime::Task<Result<void>> refresh_credential_availability();
  runtime::Task<Result<void>> ensure_credential_availability();
  runtime::Task<Result<bool>> has_authorized_accounts();
  runtime::Task<Result<std::filesystem::path>> prepared_node();
  runtime::Task<Result<std::map<std::string, std::string>>> cc_connect_environment();
  runtime::Task<Result<std::map<std::string, std::string>>> child_environment();
  // The connector run in `cwd` with `env` as its whole environment, no input,
  // its output and errors to `output`, killed when its handle is dropped.
  static runtime::ChildSpec connector_spec(std::string program, std::vector<std::string> args,
                                           std::filesystem::path cwd, std::map<std::string, std::string> env,
                                           runtime::Stdio output);
  runtime::Task<Result<void>> write_managed_config_for(std::optional<ImPlatform> authorizing);
  runtime::Task<Result<bool>> official_runtime_installed();
  runtime::Task<Result<void>> ensure_official_runtime_current();
  runtime::Task<Result<void>> stop_running_connector();
  runtime::Task<void> mark_connected_states(std::optional<ImPlatform> authorizing);
  runtime::Task<void> set_connection_phase(ImPlatform platform, ImConnectionPhase phase,
                                           std::optional<std::string_view> code);
  runtime::Task<Result<ImAccountSummary>> connected_account(ImPlatform platform);
  runtime::Task<Result<void>> open_identity_window(ImPlatform platform);
  runtime::Task<Result<void>> finalize_setup(ImPlatform platform);
  runtime::Task<void> scrub_config();
  // A setup ended by a stop fails with `code`, unless another setup or a
  // disconnect has taken the platform over.
  runtime::Task<void> fail_stopped_setup(ImPlatform platform, std::string code);
  runtime::Task<void> expire_authorization_window(IdentityWindow window);
  // The detached tasks hold the manager alive while they run.
  static runtime::Task<void> run_pairing(std::shared_ptr<ImRuntimeManager> self, ImPlatform platform,
                                         std::shared_ptr<SetupChild> setup);
  static runtime::Task<void> run_window_expiry(std::shared_ptr<ImRuntimeManager> self, IdentityWindow window);
  // Empties the slot's content and the bridge's window mark together.
  void clear_slot_locked();

  ManagerServices services_;
  FileDigests digests_;

  runtime::AsyncMutex install_lock_;
  runtime::AsyncMutex connect_lock_;

  runtime::AsyncMutex slot_lock_;
  std::optional<RunningSidecar> slot_;

  runtime::AsyncMutex setups_lock_;
  std::map<ImPlatform, std::shared_ptr<SetupChild>> setups_;

  runtime::AsyncRwLock statuses_lock_;
  std::map<ImPlatform, ImConnectionStatus> statuses_;

  runtime::AsyncRwLock missing_lock_;
  std::optional<std::set<std::string>> missing_;
};

}  // namespace orvane::im_runtime::manager
