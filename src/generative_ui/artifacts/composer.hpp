// The background composer: for a finished agent answer it decides, from the
// stored message, its run and the run's "agent." audit rows, whether the
// answer deserves a generated workspace. An eligible answer gets a draft
// artifact (sequence 0) at once; a detached task then asks the LLM gateway
// for one JSON object, checks it against the document rules and the
// capability catalog and rewrites the artifact as ready or failed (sequence
// 1), audits it and emits "ui-artifact:changed". Nothing here touches or
// delays the answer itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generative_ui/artifacts/requests.hpp"
#include "generative_ui/artifacts/store.hpp"
#include "llm/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"
#include "tools/fwd.hpp"

namespace orvane::generative_ui::artifacts {

struct ComposeSource {
  std::string session_id;
  std::string message_id;
  std::optional<std::string> execution_id;
  std::string summary;  // trimmed, redacted, at most 4000 characters
  std::string reason;
  bool eligible = false;
};

struct UiComposeForMessageResultV1 {
  bool eligible = false;
  std::string reason;
  std::optional<UiArtifactV1> artifact;
};

nlohmann::ordered_json compose_result_json(const UiComposeForMessageResultV1& result);

// The 13-line system prompt (1034 bytes).
const std::string& composer_system_prompt();

bool content_has_workspace_structure(std::string_view text);
std::optional<std::string> metadata_execution_id(const std::optional<nlohmann::json>& metadata);
contracts::generative_ui::UiDocumentV1 composer_placeholder_document(std::string body);
Result<storage::write_actor::UiArtifactRow> artifact_row_for_document(
    std::string artifact_id, const Owner& owner, const ComposeSource& source, std::string_view title,
    std::optional<std::string> summary, contracts::generative_ui::UiArtifactStatus status, std::int64_t sequence,
    const contracts::generative_ui::UiDocumentV1& document);
Result<std::string> composer_user_prompt(std::string_view summary,
                                         const std::vector<tools::capability::ExecutableToolNodeV1>& catalog);

runtime::Task<Result<ComposeSource>> compose_source_for_message(storage::StorageEngine& storage, Owner owner,
                                                               std::string session_id, std::string message_id);
runtime::Task<Result<UiComposerOutputV1>> compose_document(llm::LlmGateway& gateway,
                                                           tools::registry::ToolRegistry& registry,
                                                           ComposeSource source);
runtime::Task<void> write_compose_failure(platform::Shell& app, storage::StorageEngine& storage,
                                          std::string artifact_id, Owner owner, ComposeSource source,
                                          std::string failure_code);
runtime::Task<void> compose_artifact_background(platform::Shell& app, std::shared_ptr<storage::StorageEngine> storage,
                                                std::shared_ptr<llm::LlmGateway> gateway,
                                                std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                std::string artifact_id, Owner owner, ComposeSource source);

// The command: decide, store the draft, start the composer and return.
runtime::Task<FaultOr<UiComposeForMessageResultV1>> ui_compose_for_message(
    platform::Shell& app, runtime::Runtime& runtime, std::shared_ptr<storage::StorageEngine> storage, Owner owner,
    std::shared_ptr<llm::LlmGateway> gateway, std::shared_ptr<tools::registry::ToolRegistry> registry,
    UiComposeForMessageRequestV1 request);

}  // namespace orvane::generative_ui::artifacts
