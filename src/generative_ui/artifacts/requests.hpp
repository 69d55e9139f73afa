// The request records the page sends to the artifact, composer and action
// commands. Each is read strictly (no unknown or repeated member, required
// members present) from its object form or its positional array form.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "contracts/error.hpp"
#include "contracts/generative_ui/artifact.hpp"

namespace orvane::generative_ui::artifacts {

struct CreateUiArtifactRequestV1 {
  std::string session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> workflow_id;
  std::string title;
  std::optional<std::string> summary;
  contracts::generative_ui::UiArtifactStatus status = contracts::generative_ui::UiArtifactStatus::Draft;
  contracts::generative_ui::UiDocumentV1 document;
};

struct PutUiArtifactDataRequestV1 {
  std::string artifact_id;
  std::string binding_id;
  nlohmann::json value;
};

struct UiComposeForMessageRequestV1 {
  std::string session_id;
  std::string message_id;
};

struct UiActionExecuteRequestV1 {
  std::string artifact_id;
  std::string action_id;
  std::string document_hash;
  nlohmann::json input;  // null when absent
};

// The model's answer to the composer.
struct UiComposerOutputV1 {
  bool eligible = false;
  std::string title;
  std::optional<std::string> summary;
  std::optional<contracts::generative_ui::UiDocumentV1> document;
};

Result<CreateUiArtifactRequestV1> read_create_request(const nlohmann::json& value);
Result<PutUiArtifactDataRequestV1> read_put_data_request(const nlohmann::json& value);
Result<UiComposeForMessageRequestV1> read_compose_request(const nlohmann::json& value);
Result<UiActionExecuteRequestV1> read_action_request(const nlohmann::json& value);
Result<UiComposerOutputV1> read_composer_output(const nlohmann::json& value);

}  // namespace orvane::generative_ui::artifacts
