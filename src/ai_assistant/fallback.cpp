/*
 * Turns a node's input into a model prompt and the model's answer into a node output. Sensitive
 * fields of the input are masked, the redactor runs over the result, and both passes feed one
 * restore map. After the gateway call the answer is unpacked, parsed, restored and checked against
 * the output schema, in that order. A failure at any of these steps ends the call with an error,
 * so an output is built only from a payload that passed the check.
 */
#include "ai_assistant/fallback.hpp"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>

#include "bug_report/sanitize.hpp"
#include "io/redaction.hpp"
#include "llm/json_output.hpp"
#include "llm/llm_gateway.hpp"
#include "logging/logger.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace orvane::ai_assistant {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "orvane::ai_assistant";

std::string pretty(const json& value) {
  try {
    // dump throws on strings that are not valid UTF-8; the prompt then gets an empty text in that
    // place.
    return value.dump(2);
  } catch (const json::exception&) {
    return {};
  }
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern itself
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// Replaces the values of sensitive fields, at any depth, by placeholders the
// restore map turns back into the original text.
void mask_sensitive(json& value, io::redaction::RestoreMap& restore, std::uint32_t& counter) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A sensitive member is replaced whole, without descending into it, and null stays null. The
      // shared counter keeps placeholders distinct over the entire tree: the first is
      // __OVXT_SENSITIVE_001__. The map holds text, so a number 42 is stored as "42" and an object
      // as its JSON.
      if (bug_report::is_sensitive_diagnostic_field_name(key) && !member.is_null()) {
        auto placeholder = fmt::format("__OVXT_SENSITIVE_{:03}__", ++counter);
        restore[placeholder] = member.is_string() ? member.get<std::string>() : member.dump();
        member = placeholder;
      } else {
        mask_sensitive(member, restore, counter);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_sensitive(item, restore, counter);
  }
}

bool has_type(const json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  // A float without a fraction counts as an integer: 3.0 passes, 3.5 does not.
  if (type == "integer") return value.is_number_integer() || (value.is_number_float() && value.get<double>() == std::floor(value.get<double>()));
  if (type == "number") return value.is_number();
  return true;  // unknown type names constrain nothing
}

// Walks value and schema together, depth first, and stops at the first violation. A schema that is
// not an object accepts everything. The path grows by one step per level: with rows as an array of
// strings, a number in its second item is reported at $/rows/1.
std::optional<std::string> violation_at(const json& value, const json& schema, const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  if (auto type = schema.find("type"); type != schema.end()) {
    bool ok = false;
    // A list of types accepts a value that matches one of them, so an empty list accepts nothing.
    // A type keyword in another form is ignored.
    if (type->is_string()) ok = has_type(value, type->get<std::string>());
    else if (type->is_array())
      for (const auto& t : *type) ok = ok || (t.is_string() && has_type(value, t.get<std::string>()));
    else ok = true;
    if (!ok) return fmt::format("{}: 类型应为 {}", path, type->dump());
  }
  if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
    if (std::find(values->begin(), values->end(), value) == values->end()) return fmt::format("{}: 不在 enum 之内", path);
  }
  if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& key : *required)
        if (key.is_string() && !value.contains(key.get<std::string>()))
          return fmt::format("{}: 缺少必填字段 {}", path, key.get<std::string>());
    }
    if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
      for (const auto& [key, sub] : properties->items()) {
        // A property absent from the value is passed over here; only the required list reports
        // missing fields.
        if (auto it = value.find(key); it != value.end())
          if (auto v = violation_at(*it, sub, path + "/" + key)) return v;
      }
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto v = violation_at(value[i], *items, path + "/" + std::to_string(i))) return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_violation(const json& value, const json& schema) { return violation_at(value, schema, "$"); }

BOOST_DESCRIBE_STRUCT(FallbackRequest, (), (node_id, input, prompt_template, output_schema, context))

Result<FallbackRequest> read_fallback_request(const json& value) {
  return util::read_record<FallbackRequest>(
      value, {.expected = "struct FallbackRequest", .form = util::JsonForm::ObjectOrFullArray, .keys = util::JsonKeys::Snake});
}

runtime::Task<Result<contracts::NodeOutput>> DefaultAiAssistant::fallback_process(FallbackRequest request) {
  auto start = std::chrono::steady_clock::now();
  logging::info(kTarget, "兜底处理：规则未命中，调用 LLM", {{"node_id", request.node_id}});

  json masked = request.input;
  io::redaction::RestoreMap restore;
  std::uint32_t counter = 0;
  // Masking by field name works on a copy and comes first, so the redactor already sees
  // placeholders in those fields.
  mask_sensitive(masked, restore, counter);
  auto redacted = redactor_->redact(masked, io::redaction::RedactionPolicy::passthrough());
  // With the entries of both passes in one map, the single restore call below can undo both.
  restore.insert(redacted.restore_map.begin(), redacted.restore_map.end());

  std::string user = request.prompt_template;
  replace_all(user, "{{input}}", pretty(redacted.data));
  // Without a context the marker stays in the prompt as written.
  if (request.context) replace_all(user, "{{context}}", pretty(*request.context));
  std::string system =
      "你是一个专业的数据处理助手。根据输入数据和上下文，生成符合指定 schema 的处理结果。\n输出必须是 JSON，符合以下 schema：\n" +
      pretty(request.output_schema);

  llm::CompletionParams params;
  params.messages = {llm::LlmMessage{.role = "system", .content = std::move(system)},
                     llm::LlmMessage{.role = "user", .content = std::move(user)}};
  params.response_format = llm::json_output::json_object_response_format();
  params.temperature = 0.1f;
  params.max_tokens = 2048;
  auto completion = co_await gateway_->complete_raw(std::move(params));
  if (!completion) co_return fail(completion.error());

  static const auto kContent = json::json_pointer("/choices/0/message/content");
  const json& answer = *completion;
  // The const operator[] of nlohmann/json must not be used with a missing key, so every level is
  // tested before the next one is read. The order of these conditions matters.
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty() ||
      !answer["choices"][0].is_object() || !answer["choices"][0].contains("message") ||
      !answer["choices"][0]["message"].is_object() || !answer.contains(kContent) || !answer[kContent].is_string())
    co_return fail(OrvaneError::llm_gateway("兜底处理：LLM 响应缺少 content"));
  json parsed;
  try {
    // The whole content has to be JSON; a sentence or a Markdown fence around it makes the parse
    // fail.
    parsed = json::parse(answer[kContent].get<std::string>());
  } catch (const json::exception& e) {
    co_return fail(OrvaneError::llm_gateway(std::string("兜底处理：LLM 输出 JSON 解析失败: ") + e.what()));
  }
  json payload = redactor_->restore(parsed, restore);
  // The check follows the restore, so it judges the real values: an enum field would fail if it
  // still held a placeholder.
  if (auto violation = schema_violation(payload, request.output_schema))
    co_return fail(OrvaneError::llm_gateway("兜底处理：LLM 输出不符合 output_schema: " + *violation));

  // The duration includes the model call and uses the steady clock, which changes to the wall
  // clock cannot distort; the timestamp below needs the system clock.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  contracts::NodeOutput output;
  output.schema_id = request.node_id + ".fallback";
  output.payload = std::move(payload);
  contracts::ReviewItem review;
  review.id = boost::uuids::random_generator()();
  review.title = "AI 兜底处理结果";
  review.detail = json{{"source", "llm_fallback"}, {"node_id", request.node_id}, {"confidence", "需要用户确认"}};
  review.severity = contracts::ReviewSeverity::Warning;
  output.review_items.push_back(std::move(review));
  // Partial status and the review item above mark the payload as awaiting confirmation, even
  // though it satisfied the schema.
  output.metadata = contracts::OutputMeta{request.node_id,
                                          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                                          static_cast<std::uint64_t>(elapsed),
                                          1,
                                          0.0,
                                          contracts::OutputStatus::Partial};
  logging::info(kTarget, "兜底处理完成，等待用户确认", {{"node_id", request.node_id}, {"processing_time_ms", elapsed}});
  co_return output;
}

}  // namespace orvane::ai_assistant
