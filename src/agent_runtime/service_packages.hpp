// Agent packages and the resources a launch loads: package operations, each
// one run of the package bridge; the package generation every successful
// change raises; the plugin selection and its resource snapshot, which the
// generation enters; and the working folder of a chat session. Its state is
// the generation, an atomic counter, and the lists kept until something they
// were read from changes.
#pragma once

#include "agent_runtime/packages/list_cache.hpp"
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Preparation;

class Packages {
 public:
  Packages(ServiceHandles services, Preparation& preparation)
      : services_(std::move(services)), preparation_(preparation) {}

  std::uint64_t package_generation() const { return package_generation_.load(); }
  // Called after each successful package change; later snapshots differ.
  void note_package_change() { package_generation_.fetch_add(1); }

  // The project root of the chat session when it is an existing absolute
  // folder, else the shared "workspaces/legacy" folder, created when missing.
  runtime::Task<Result<std::filesystem::path>> session_working_directory(std::string session_id);
  // The selection for a binding with these preferred plugin ids
  // ("bundle:", "mcp:" or "skill:" + id); file hashing runs on the blocking pool.
  runtime::Task<Result<PluginSelection>> resolve_plugin_selection(std::vector<std::string> preferred_plugin_ids);

  // One run of the package bridge, for a session's folder or the shared
  // "package-workspace"; gives the bridge's result object.
  runtime::Task<Result<nlohmann::json>> execute_package_operation(packages::PackageRequest request,
                                                                  std::optional<std::string> session_id);
  runtime::Task<Result<product::AgentPackageRecord>> install_package(product::AgentPackageInstallRequest request);
  runtime::Task<Result<product::AgentPackageRecord>> update_package(product::AgentPackageMutationRequest request);
  runtime::Task<Result<void>> remove_package(product::AgentPackageMutationRequest request);
  runtime::Task<Result<product::AgentPackageRecord>> set_package_enabled(product::AgentPackageStateRequest request);
  runtime::Task<Result<std::vector<product::AgentPackageRecord>>> list_packages(std::optional<std::string> session_id);
  // "agent:package-event"; the id is the record's, else `package_id`, else "".
  void emit_package_event(std::string_view operation, const product::AgentPackageRecord* record,
                          std::optional<std::string> package_id);

 private:
  // The agent data folder and the folder the bridge runs in, both created.
  runtime::Task<Result<packages::PackageListCache::Key>> bridge_folders(std::optional<std::string> session_id);
  runtime::Task<Result<nlohmann::json>> run_bridge(packages::PackageRequest request,
                                                   const packages::PackageListCache::Key& folders);
  // Runs one package change and announces the record the bridge answers with.
  runtime::Task<Result<product::AgentPackageRecord>> change_package(packages::PackageRequest operation,
                                                                    std::optional<std::string> session_id,
                                                                    std::string_view event);

  ServiceHandles services_;
  Preparation& preparation_;
  std::atomic<std::uint64_t> package_generation_{0};
  packages::PackageListCache lists_;
};

}  // namespace orvane::agent_runtime::service
