// Running a UI action of a stored artifact. The page names only the
// artifact, the action, the document hash it drew and the input; everything
// else comes from the persisted, owner-scoped artifact and the registry:
// hash, action, capability, binding and input schema are checked, the user
// is asked through the tool-approval state ("approval:needed"), the tool runs
// under a time limit, and every refusal, request, answer and outcome leaves
// an audit row ("ui.action.*") that carries the input only as its SHA-256
// and length. Audit and event failures never change the outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "generative_ui/artifacts/requests.hpp"
#include "generative_ui/artifacts/store.hpp"
#include "platform/fwd.hpp"
#include "tools/fwd.hpp"

namespace orvane::generative_ui::artifacts {

inline constexpr std::size_t kMaxActionInputBytes = 262144;

// How long the user may take to answer and the tool may run; a limit that
// passes drops what it guards.
struct UiActionLimits {
  std::chrono::steady_clock::duration approval_wait = std::chrono::seconds(300);
  std::chrono::steady_clock::duration tool_limit = std::chrono::seconds(120);
};

struct UiActionExecuteResultV1 {
  std::string status;  // "completed", "failed" or "rejected"
  bool success = false;
  std::optional<std::string> execution_id;
  std::string call_id;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t evidence_count = 0;
  std::uint64_t artifact_count = 0;
  std::uint64_t limitation_count = 0;
  std::optional<std::string> error_code;
};

nlohmann::ordered_json action_result_json(const UiActionExecuteResultV1& result);

// The ten sorted keys of one audit row's detail.
nlohmann::json ui_action_audit_detail(const UiArtifactV1& artifact, std::string_view action_id,
                                      const std::optional<std::string>& capability_id,
                                      const std::optional<std::string>& call_id, std::string_view status,
                                      std::string_view input_bytes);

runtime::Task<Result<void>> write_ui_audit(storage::StorageEngine& storage, std::string action, nlohmann::json detail);

runtime::Task<Result<UiActionExecuteResultV1>> ui_action_execute_impl(platform::Shell& app,
                                                                      storage::StorageEngine& storage, Owner owner,
                                                                      tools::registry::ToolRegistry& registry,
                                                                      tools::PendingToolApprovals& approvals,
                                                                      UiActionExecuteRequestV1 request,
                                                                      UiActionLimits limits);

}  // namespace orvane::generative_ui::artifacts
