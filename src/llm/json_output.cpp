/*
 * Builds the request's JSON-object format and pulls the answer text out of a chat completion,
 * failing with a gateway error when there is none to parse.
 */
#include "llm/json_output.hpp"

namespace orvane::llm::json_output {

nlohmann::json json_object_response_format() { return nlohmann::json{{"type", "json_object"}}; }

Result<std::string> json_object_content(const nlohmann::json& completion) {
  static const auto kPointer = nlohmann::json::json_pointer("/choices/0/message/content");
  // A null content is present but is no string, so both tests are needed before the text is read.
  if (!completion.contains(kPointer) || !completion[kPointer].is_string())
    return fail(OrvaneError::llm_gateway("JSON Output 响应缺少 choices[0].message.content"));
  auto text = completion[kPointer].get<std::string>();
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return fail(OrvaneError::llm_gateway("JSON Output 响应为空"));
  return text;
}

}  // namespace orvane::llm::json_output
