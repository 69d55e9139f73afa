// Preparation and readiness: the managed Node runtime and the bundled agent
// resources, the engine's doctor, the migration of legacy chat sessions and
// the once-per-process reconciliation of interrupted runs, announced to the
// page as "agent:runtime-readiness". Invariants:
// - Preparations run one at a time; a call answered by one that began after
//   it was asked takes that answer instead of starting another doctor.
// - The Node runtime, the readiness record and the reconciliation flag each
//   sit behind a lock of their own, held only to read or set them.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Preparation {
 public:
  Preparation(AppHandle app, std::shared_ptr<storage::StorageEngine> storage, RunHooks& runs);

  // The application data directory + "agent-runtime" (not created).
  Result<std::filesystem::path> agent_data_dir() const;
  // The resource folder holding "host.mjs" and "runtime-manifest.json".
  Result<std::filesystem::path> runtime_resource_root() const;
  // The managed Node runtime, prepared on first use and kept.
  runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> prepared_node();

  // Readiness "preparing", then the Node runtime, the doctor, the legacy
  // session migration and the once-per-process reconciliation; readiness
  // "ready" with the runtime state, or "error" with the failing step's error.
  runtime::Task<Result<product::ProductAgentRuntimeState>> prepare();
  runtime::Task<product::ProductAgentRuntimeState> state();
  runtime::Task<void> set_readiness(std::string phase, std::optional<std::string> code);

 private:
  runtime::Task<Result<product::ProductAgentRuntimeState>> prepare_once();
  runtime::Task<Result<void>> prepare_inner();
  // The doctor, unless it passed for this very Node executable and host.
  runtime::Task<Result<void>> run_doctor_once(std::filesystem::path node, std::filesystem::path root);
  runtime::Task<Result<void>> migrate_legacy_sessions(const platform_node_runtime::PreparedPlatformNodeRuntime& node);
  // False when the answered file already belongs to another chat session.
  runtime::Task<Result<bool>> persist_migrated_session(const migration::SessionMigrationItem& item);
  runtime::Task<Result<void>> reconcile_interrupted_runs();
  void emit_readiness(std::string_view phase, bool failed);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  RunHooks& runs_;
  runtime::AsyncMutex node_runtime_lock_;
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> node_runtime_;
  runtime::AsyncMutex prepare_lock_;
  std::atomic<std::uint64_t> prepare_requests_{0};
  std::uint64_t prepare_requests_answered_ = 0;                            // under prepare_lock_
  std::optional<Result<product::ProductAgentRuntimeState>> last_prepare_;  // under prepare_lock_
  runtime::AsyncRwLock readiness_lock_;
  RuntimeReadiness readiness_;
  runtime::AsyncMutex runs_reconciled_lock_;
  bool runs_reconciled_ = false;
};

}  // namespace orvane::agent_runtime::service
