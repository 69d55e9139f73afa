// The AI node assistant: when no rule matched, a processing node asks the
// model to fill its output schema. Fields whose names the diagnostics rules
// class as sensitive are replaced by placeholders before the model sees the
// input and put back in the answer; the answer must be JSON that satisfies the
// node's output schema. The result always waits for the user's confirmation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "contracts/node_output.hpp"
#include "llm/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::io::redaction {
class Redactor;
}

namespace orvane::ai_assistant {

struct FallbackRequest {
  std::string node_id;
  nlohmann::json input;
  std::string prompt_template;
  nlohmann::json output_schema;
  std::optional<nlohmann::json> context;
};

// An object (unknown keys ignored) or an array of the five values in order.
Result<FallbackRequest> read_fallback_request(const nlohmann::json& value);

class AiNodeAssistant {
 public:
  virtual ~AiNodeAssistant() = default;
  virtual runtime::Task<Result<contracts::NodeOutput>> fallback_process(FallbackRequest request) = 0;
};

class DefaultAiAssistant final : public AiNodeAssistant {
 public:
  DefaultAiAssistant(std::shared_ptr<llm::LlmGateway> gateway, std::shared_ptr<io::redaction::Redactor> redactor)
      : gateway_(std::move(gateway)), redactor_(std::move(redactor)) {}

  runtime::Task<Result<contracts::NodeOutput>> fallback_process(FallbackRequest request) override;

 private:
  std::shared_ptr<llm::LlmGateway> gateway_;
  std::shared_ptr<io::redaction::Redactor> redactor_;
};

// The first place where `value` breaks the schema (type, enum, required,
// properties, items), as "<path>: <reason>"; nullopt when it conforms.
std::optional<std::string> schema_violation(const nlohmann::json& value, const nlohmann::json& schema);

}  // namespace orvane::ai_assistant
