// JSON-object replies: the response format that asks a model for one JSON
// object, and the reader of such an answer into a record of the caller's.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::llm::json_output {

nlohmann::json json_object_response_format();

// The text at /choices/0/message/content, checked present and not blank.
Result<std::string> json_object_content(const nlohmann::json& completion);

// `Read` turns a parsed JSON value into the record or a reader error.
template <typename T, typename Read>
Result<T> parse_json_object_response(const nlohmann::json& completion, Read read) {
  auto content = json_object_content(completion);
  if (!content) return fail(content.error());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception& e) {
    return fail(OrvaneError::llm_gateway(std::string("JSON Output 响应不是合法 JSON: ") + e.what()));
  }
  Result<T> record = read(value);
  if (!record) {
    const auto& e = record.error();
    return fail(OrvaneError::llm_gateway("JSON Output 响应不是合法 JSON: " + (e.detail().empty() ? e.display() : e.detail())));
  }
  return record;
}

}  // namespace orvane::llm::json_output
