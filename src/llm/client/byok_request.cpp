/*
 * Runs one completion with the user's own provider account. provider_client_complete is the main
 * path: it asks the breaker, loads the account, resolves the target, converts messages, tools and
 * options, makes a single exec_chat call, then feeds the breaker, queues the audit row and
 * rebuilds the answer as JSON. The converters reject malformed records, so these fail before
 * exec_chat is called. A return before that call records nothing in the breaker and writes no
 * audit row.
 */
#include "llm/client/byok_request.hpp"

#include <fmt/format.h>

#include "llm/client/byok_audit.hpp"
#include "llm/client/managed_request.hpp"
#include "llm/provider/byok_target.hpp"
#include "llm/provider/model_routes.hpp"
#include "llm/provider/provider_error.hpp"
#include "llm/provider/service.hpp"

namespace orvane::llm::client {

namespace cc = chat_client;

// Reads a call of the form {"id", "function": {"name", "arguments"}}. A missing function or a name
// that is not a string is an error; a missing id is tolerated and leaves call_id at its default.
Result<cc::ToolCall> parse_provider_client_tool_call(const Json& call) {
  if (!call.is_object() || !call.contains("function")) return fail(OrvaneError::invalid_input("工具调用缺少 function"));
  const Json& fn = call["function"];
  if (!fn.is_object() || !fn.contains("name") || !fn["name"].is_string())
    return fail(OrvaneError::invalid_input("工具调用缺少名称"));
  cc::ToolCall out;
  out.fn_name = fn["name"].get<std::string>();
  // Arguments may come in several shapes. Absent ones become {}, and a string holding JSON is
  // parsed, so "{\"a\":1}" becomes an object. A string that does not parse is kept as a JSON
  // string, and a value that is already structured is copied as it stands.
  if (auto it = fn.find("arguments"); it == fn.end()) {
    out.fn_arguments = Json::object();
  } else if (it->is_string()) {
    Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
    out.fn_arguments = parsed.is_discarded() ? Json(it->get<std::string>()) : std::move(parsed);
  } else {
    out.fn_arguments = *it;
  }
  if (auto id = call.find("id"); id != call.end() && id->is_string()) out.call_id = id->get<std::string>();
  return out;
}

// Gives one client message per record, in the same order. The first bad record fails the whole
// conversion, so a partial history is never returned.
Result<std::vector<cc::ChatMessage>> to_provider_client_messages(const std::vector<LlmMessage>& messages) {
  std::vector<cc::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role == "system") {
      out.push_back(cc::ChatMessage::system(m.content.value_or("")));
    } else if (m.role == "user") {
      out.push_back(cc::ChatMessage::user(m.content.value_or("")));
    } else if (m.role == "assistant") {
      cc::ChatMessage message{cc::Role::Assistant, {}, {}, {}};
      // Parts go in as reasoning, then text, then tool calls. Empty content adds no text part, so
      // a turn that only calls tools carries no blank text.
      if (m.reasoning_content) message.parts.push_back(cc::ReasoningPart{*m.reasoning_content});
      if (m.content && !m.content->empty()) message.parts.push_back(cc::TextPart{*m.content});
      if (m.tool_calls) {
        for (const auto& call : *m.tool_calls) {
          auto parsed = parse_provider_client_tool_call(call);
          if (!parsed) return fail(parsed.error());
          message.parts.push_back(std::move(*parsed));
        }
      }
      out.push_back(std::move(message));
    } else if (m.role == "tool") {
      // The id ties the result to the call that asked for it, so a missing one is refused instead
      // of being replaced by a blank.
      if (!m.tool_call_id) return fail(OrvaneError::invalid_input("工具响应缺少 tool_call_id"));
      out.push_back(cc::ChatMessage::tool_response(*m.tool_call_id, m.content.value_or("")));
    } else {
      return fail(OrvaneError::invalid_input("不支持的 LLM message role：" + m.role));
    }
  }
  return out;
}

Result<std::vector<cc::ToolDefinition>> to_provider_client_tools(const std::optional<std::vector<Json>>& tools,
                                                                 bool default_strict) {
  std::vector<cc::ToolDefinition> out;
  if (!tools) return out;
  for (const auto& element : *tools) {
    // Accepts both the wrapped form {"function": {...}} and a bare definition. `def` is a
    // reference into `tools`, not a copy.
    const Json& def = element.is_object() && element.contains("function") ? element["function"] : element;
    if (!def.is_object() || !def.contains("name") || !def["name"].is_string())
      return fail(OrvaneError::invalid_input("工具定义缺少名称"));
    cc::ToolDefinition tool;
    tool.name = def["name"].get<std::string>();
    if (auto d = def.find("description"); d != def.end() && d->is_string()) tool.description = d->get<std::string>();
    if (auto p = def.find("parameters"); p != def.end()) tool.parameters = *p;
    auto strict = def.find("strict");
    // A boolean on the tool itself wins over the caller's default; a `strict` of another type is
    // ignored.
    tool.strict = strict != def.end() && strict->is_boolean() ? strict->get<bool>() : default_strict;
    out.push_back(std::move(tool));
  }
  return out;
}

cc::ChatOptions to_provider_client_options(std::uint32_t max_tokens, const std::optional<Json>& response_format,
                                           const std::optional<Json>& tool_choice,
                                           const std::optional<ReasoningEffort>& effort, float temperature) {
  cc::ChatOptions options;
  options.temperature = static_cast<double>(temperature);
  options.max_tokens = max_tokens;
  options.capture_usage = true;
  if (response_format && response_format->is_object()) {
    auto type = response_format->find("type");
    // Only the exact type "json_object" switches JSON mode on; another type, such as
    // "json_schema", leaves it off.
    options.json_mode = type != response_format->end() && type->is_string() && type->get<std::string>() == "json_object";
  }
  if (tool_choice) {
    if (tool_choice->is_string()) {
      auto text = tool_choice->get<std::string>();
      if (text == "auto") options.tool_choice = cc::ToolChoice{cc::ToolChoice::Mode::Auto, {}};
      else if (text == "none") options.tool_choice = cc::ToolChoice{cc::ToolChoice::Mode::None, {}};
      else if (text == "required") options.tool_choice = cc::ToolChoice{cc::ToolChoice::Mode::Required, {}};
    }
    // Objects and unrecognised strings both get here. {"function": {"name": "search"}} selects the
    // Named mode with "search"; anything without a string name leaves the choice unset.
    if (!options.tool_choice) {
      const Json* name = nullptr;
      if (tool_choice->is_object()) {
        // The path is checked first because the const operator[] must not be used on a missing
        // key.
        auto ptr = Json::json_pointer("/function/name");
        if (tool_choice->contains(ptr)) name = &(*tool_choice)[ptr];
      }
      if (name && name->is_string()) options.tool_choice = cc::ToolChoice{cc::ToolChoice::Mode::Named, name->get<std::string>()};
    }
  }
  // The value crosses by its number, so both enums must keep the same numbering; reordering one
  // alone would silently change the effort sent.
  if (effort) options.reasoning_effort = static_cast<cc::Effort>(static_cast<std::uint8_t>(*effort));
  return options;
}

// Arguments go out as JSON text inside a string. A plain string kept by
// parse_provider_client_tool_call is dumped with quotes, and parsing it again gives the same
// string.
Json provider_client_tool_call_json(const cc::ToolCall& call, std::uint64_t index) {
  return Json{{"index", index},
              {"id", call.call_id},
              {"type", "function"},
              {"function",
               {{"name", call.fn_name}, {"arguments", call.fn_arguments.dump(-1, ' ', false, Json::error_handler_t::replace)}}}};
}

std::optional<Usage> usage_from_client(const cc::ClientUsage& usage) {
  // Values outside the 32-bit range are treated as absent, since the casts below would otherwise
  // wrap them.
  auto fits = [](const std::optional<std::int64_t>& v) { return v && *v >= 0 && *v <= UINT32_MAX; };
  if (!fits(usage.prompt_tokens) || !fits(usage.completion_tokens)) return std::nullopt;
  Usage out;
  out.prompt_tokens = static_cast<std::uint32_t>(*usage.prompt_tokens);
  out.completion_tokens = static_cast<std::uint32_t>(*usage.completion_tokens);
  auto sum = *usage.prompt_tokens + *usage.completion_tokens;
  // The provider's total is preferred, and the sum is the fallback. With 3000000000 and 2000000000
  // tokens and no total, the 64-bit sum 5000000000 is capped at 4294967295.
  out.total_tokens = static_cast<std::uint32_t>(fits(usage.total_tokens) ? *usage.total_tokens : std::min<std::int64_t>(sum, UINT32_MAX));
  if (usage.prompt_tokens_details && fits(usage.prompt_tokens_details->cached_tokens))
    out.prompt_cache_hit_tokens = static_cast<std::uint32_t>(*usage.prompt_tokens_details->cached_tokens);
  return out;
}

Json completion_json(const cc::ChatResponse& answer, const std::string& model_id) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = answer.first_text() ? Json(*answer.first_text()) : Json(nullptr);
  message["reasoning_content"] = answer.reasoning_content ? Json(*answer.reasoning_content) : Json(nullptr);
  if (answer.tool_calls.empty()) {
    // No calls are written as null, not as an empty array; absent content, reasoning, finish
    // reason and usage are null too.
    message["tool_calls"] = nullptr;
  } else {
    Json calls = Json::array();
    for (std::size_t i = 0; i < answer.tool_calls.size(); ++i) calls.push_back(provider_client_tool_call_json(answer.tool_calls[i], i));
    message["tool_calls"] = std::move(calls);
  }
  Json choice{{"message", std::move(message)},
              {"finish_reason", answer.stop_reason ? Json(*answer.stop_reason) : Json(nullptr)}};
  auto usage = usage_from_client(answer.usage);
  return Json{{"choices", Json::array({std::move(choice)})},
              {"usage", usage ? to_json(*usage) : Json(nullptr)},
              {"model", model_id}};
}

// allow_probe is asked only when the state is Down, so calls in other states do not touch the
// probe.
bool byok_breaker_admits(health::CircuitBreaker& breaker, std::chrono::steady_clock::duration cooldown) {
  return breaker.state() != health::HealthState::Down || breaker.allow_probe(cooldown);
}

// `route`, `params` and the service and storage behind `parts` are held by reference across
// suspensions, so they must outlive the task.
runtime::Task<Result<Json>> provider_client_complete(const provider::ModelRoute& route, const CompletionParams& params,
                                                     ByokParts parts) {
  if (!byok_breaker_admits(parts.breaker, parts.probe_cooldown)) co_return fail(OrvaneError::llm_gateway(std::string(kByokFusedText)));
  // The clock starts before the account lookup and target resolution, so the latency recorded
  // below includes them as well as the provider's answer time.
  auto start = std::chrono::steady_clock::now();
  if (!route.account_id) co_return fail(OrvaneError::invalid_input("BYOK 路由缺少账号"));
  auto account = co_await parts.service.get_account(*route.account_id);
  if (!account) co_return fail(account.error());
  auto target = co_await provider::resolve_byok_target(parts.service, *account, route.model_id, parts.http);
  if (!target) co_return fail(target.error());
  auto messages = to_provider_client_messages(params.messages);
  if (!messages) co_return fail(messages.error());
  auto tools = to_provider_client_tools(params.tools, params.strict_tools);
  if (!tools) co_return fail(tools.error());
  auto options = to_provider_client_options(params.max_tokens, params.response_format, params.tool_choice,
                                            effective_effort(params.reasoning_effort, params.model_settings),
                                            params.temperature);
  cc::ChatRequest request{std::move(*messages), std::move(*tools)};
  auto answer = co_await target->client->exec_chat(target->model, std::move(request), options);
  auto latency = static_cast<std::uint64_t>(whole_ms(std::chrono::steady_clock::now() - start));
  if (!answer) {
    // The category is derived from the error text and then used three times: for the breaker
    // decision, the audit row and the returned message.
    std::string code(provider::classify_provider_client_error(answer.error().display()));
    if (code != "authentication") parts.breaker.record_failure();  // a bad key is not a sick provider
    co_await log_byok_audit(parts.storage, route, latency, "failed", code, std::nullopt);
    co_return fail(OrvaneError::llm_gateway(
        fmt::format("BYOK {} 调用失败 [{}]: {}", route.provider_id, code, answer.error().display())));
  }
  parts.breaker.record_success(latency);
  // The audit keeps the client's full usage record, so counts that usage_from_client rejects can
  // still appear in the row.
  co_await log_byok_audit(parts.storage, route, latency, "succeeded", std::nullopt, cc::to_json(answer->usage));
  // The answer names the route's model id, not target->model, which was used for the call.
  co_return completion_json(*answer, route.model_id);
}

}  // namespace orvane::llm::client
