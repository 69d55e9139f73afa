// The start-up task: opens storage, loads the settings and builds every
// service in a fixed order of named phases, placing each in the shared state
// where the commands find it. Five phases are fatal (dialog, then exit 1);
// the others log their failure and start-up goes on without what they build.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/fwd.hpp"
#include "bug_report/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::startup {

enum class Phase {
  StorageInit,
  ClaimedSessionCleanup,
  ConfigLoad,
  CapabilityCatalog,
  AgentRuntime,
  ImAgentBridge,
  ImRuntime,
  RuntimeSelfCheck,
  LlmGateway,
  MemoryV2,
  BuiltinTools,
  McpImportCredentialCleanup,
  McpInstallTools,
  GoalTools,
  ProceduralMemoryTools,
  MemoryTools,
  ProjectContextTools,
  ToolPlugins,
  HandOver,
};

struct PhaseInfo {
  Phase phase;
  std::string_view operation;  // empty for phases without an operation id
};

// Every phase in the order it runs.
std::span<const PhaseInfo> phases();

struct StartupInputs {
  platform::Shell& shell;
  app::AppState& state;
  runtime::Runtime& runtime;
  std::filesystem::path data_dir;
  std::optional<std::string> self_check_output;
  std::shared_ptr<bug_report::BugReporter> reporter;
};

// True after the hand-over; false when a fatal phase ended the task.
runtime::Task<bool> run_startup_task(StartupInputs inputs);

}  // namespace orvane::startup
