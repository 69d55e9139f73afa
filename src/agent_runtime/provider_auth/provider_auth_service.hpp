// Provider sign-in through the one-shot helper "provider-auth.mjs": one run
// per operation ("catalog", "login", "check", "logout"), each with a private
// control socket whose only working methods are the credential methods, and
// a credential backend that serves the run's own account route and nothing
// else (no route at all without an account). The helper's questions reach
// the page as "agent:extension-ui-request" events and the user's answers go
// back as lines on its standard input. Invariants:
// - A prompt is registered before its event is emitted, and every prompt of
//   a run is gone once the run ends, whatever the outcome.
// - The helper leads its own process group and is killed when the run ends,
//   even after it sent its result; a run never outlives 600 s.
// - An answer's value travels only to the helper: it is never logged, never
//   part of an event and never stored.
// - The sign-in, check and sign-out of one account run one at a time, in
//   arrival order, so no outcome is recorded over a later one. A sign-in can
//   wait minutes for the user, so a later sign-in or a sign-out of the
//   account does not queue behind it: it kills that sign-in's helper, and the
//   superseded sign-in records nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_runtime/control_protocol.hpp"
#include "agent_runtime/product/records.hpp"
#include "agent_runtime/product/requests.hpp"
#include "config/fwd.hpp"
#include "llm/fwd.hpp"
#include "platform/fwd.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "runtime/runtime.hpp"

namespace orvane::agent_runtime::provider_auth {

inline constexpr std::string_view kSessionId = "__provider_auth__";
inline constexpr std::string_view kExtensionId = "pi-provider-auth";
inline constexpr std::string_view kPromptPrefix = "provider-auth:";
inline constexpr std::string_view kRequestEvent = "agent:extension-ui-request";

// The host-tool backend of a sign-in helper's control server: nothing to
// list, every call refused.
class AuthOnlyTools final : public control_server::HostToolControlBackend {
 public:
  runtime::Task<Result<std::vector<control_server::HostToolDescriptor>>> list() override;
  runtime::Task<Result<control_server::Json>> call(std::string name, std::string call_id,
                                                   control_server::Json arguments, bool approval_granted) override;
  runtime::Task<Result<bool>> cancel(std::string call_id) override;
};

struct HelperInput;

// The waits of a sign-in; tests shorten them.
struct ProviderAuthLimits {
  // How long one answer may take to reach a helper that stopped reading.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(5);
};

struct PendingAuthPrompt {
  std::string execution_id;
  std::shared_ptr<HelperInput> stdin_pipe;
  std::shared_ptr<std::atomic<bool>> submitting;
};

class ProviderAuthService {
 public:
  ProviderAuthService(runtime::Runtime& rt, platform::Shell& shell,
                      std::shared_ptr<llm::provider::LlmProviderService> providers,
                      std::shared_ptr<config::ConfigService> config);

  runtime::Task<Result<std::vector<product::ProviderAuthCatalogItem>>> catalog();
  runtime::Task<Result<nlohmann::json>> run(std::string operation, std::optional<std::string> account_id);
  runtime::Task<Result<nlohmann::json>> run_with_auth_type(std::string operation, std::optional<std::string> account_id,
                                                           std::optional<std::string> auth_type);
  static Result<product::ProviderAuthStatus> status_from_value(std::string account_id, const nlohmann::json& value);

  runtime::Task<Result<void>> respond(product::ExtensionUiResponse response);
  static Result<nlohmann::ordered_json> prompt_response_message(const product::ExtensionUiResponse& response);
  void set_limits(ProviderAuthLimits limits) { limits_ = limits; }

  // The "agent-runtime" folder holding both "provider-auth.mjs" and
  // "runtime-manifest.json".
  Result<std::filesystem::path> runtime_resource_root() const;
  static std::vector<std::pair<std::string, std::string>> safe_inherited_environment();

  runtime::Task<Result<product::ProviderAuthStatus>> login(std::string account_id, std::string auth_type);
  // Makes the provider's sign-in account, once the helper offers the method,
  // and signs it in as `login` does.
  runtime::Task<Result<product::ProviderAuthStatus>> login_new_account(std::string provider_id,
                                                                       std::string display_name,
                                                                       std::string auth_type);
  runtime::Task<Result<product::ProviderAuthStatus>> check(std::string account_id);
  runtime::Task<Result<product::ProviderAuthStatus>> logout(std::string account_id);

  struct Run;

 private:
  struct AccountLane;
  struct SignInClaim;
  runtime::Task<Result<nlohmann::json>> run_helper(std::string operation, std::optional<std::string> account_id,
                                                   std::optional<std::string> auth_type, const SignInClaim* claim);
  // The lane of an account known to exist; `lane` looks the account up first.
  std::shared_ptr<AccountLane> lane_of(const std::string& account_id);
  runtime::Task<Result<std::shared_ptr<AccountLane>>> lane(const std::string& account_id);
  runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> node_runtime();
  runtime::Task<Result<nlohmann::json>> converse(std::shared_ptr<Run> run);
  // Whether the helper's catalogue offers the method interactively for the
  // provider of `provider_id`; the catalogue run's error otherwise.
  runtime::Task<Result<void>> check_offered(const std::string& provider_id, const std::string& auth_type);
  // A login run under the account's claim, its outcome recorded on the account.
  runtime::Task<Result<product::ProviderAuthStatus>> run_login(SignInClaim claim, std::string account_id,
                                                               std::string auth_type);
  Result<void> handle_prompt(const Run& run, const nlohmann::json& frame);
  void emit_notification(const Run& run, const nlohmann::json& frame);
  void purge_prompts(const std::string& execution_id);

  runtime::Runtime& rt_;
  platform::Shell& shell_;
  std::shared_ptr<llm::provider::LlmProviderService> providers_;
  std::shared_ptr<config::ConfigService> config_;
  // Held only to copy or store a value, never across a wait.
  std::mutex node_runtime_mutex_;
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> node_runtime_;
  std::mutex prompts_mutex_;
  std::unordered_map<std::string, PendingAuthPrompt> pending_prompts_;
  // One lane per existing account that had a sign-in operation; never removed.
  std::mutex lanes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AccountLane>> lanes_;
  ProviderAuthLimits limits_;
};

}  // namespace orvane::agent_runtime::provider_auth
