// The records the supervisor shares with its callers: what one agent process
// is started with besides its key, and the summary and state callers see.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat/permission_mode.hpp"

namespace orvane::agent_runtime::contracts {

struct SidecarLaunchSpec {
  std::filesystem::path node_executable;
  std::filesystem::path script;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> existing_session_path;
  std::string control_endpoint;
  std::string capability_token;
  std::map<std::string, std::string> provider_account_map;
  std::map<std::string, nlohmann::json> provider_configs;
  std::optional<nlohmann::json> managed_provider_config;
  std::string response_locale;
  std::vector<std::filesystem::path> extension_paths;
  std::vector<std::filesystem::path> skill_paths;
  std::vector<std::filesystem::path> prompt_paths;
  std::vector<std::filesystem::path> theme_paths;
  std::map<std::string, std::string> doc_ai_environment;
  std::uint64_t timeout_ms = 0;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;
};

enum class AgentProcessState { Starting, Idle, Running, Aborting, Killing, Exited, Failed };

// Settled: no run in progress and nothing more to wait for.
inline bool is_settled(AgentProcessState state) {
  return state == AgentProcessState::Idle || state == AgentProcessState::Exited;
}

struct AgentProcessSummary {
  std::string session_id;
  std::string working_directory;
  std::string provider_id;
  std::string runtime_session_id;
  std::string session_file;
  std::string snapshot_hash;
  std::optional<std::string> account_id;
  AgentProcessState state = AgentProcessState::Starting;
};

}  // namespace orvane::agent_runtime::contracts
