/*
 * Builds the two memory tools and hands them to the tool registry. Each registered handler first
 * insists on a runtime context, then reads the JSON arguments into a typed request, awaits the
 * shared MemoryCore and turns its answer back into plain JSON. Failures travel back as Result
 * errors, with argument errors wrapped in a message that names the tool. The core is held by
 * shared_ptr in both handlers, so it lives as long as either of them does.
 */
#include "memory/tools.hpp"

#include "memory/core.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/plain_json.hpp"

namespace orvane::memory {

namespace {

using tools::Json;
using tools::ToolRuntimeContext;

constexpr std::string_view kMemoryDescription =
    "原子管理长期 USER/MEMORY 记忆。支持 add、replace、delete、merge、deduplicate、compact；"
    "所有写入按当前会话账户/Profile/项目隔离，并需要审批。";
constexpr std::string_view kSessionSearchDescription =
    "浏览最近会话、搜索历史消息、读取会话首尾，或围绕 messageId 前后滚动。FTS5 支持短语、AND、OR、NOT 与前缀 *，"
    "不调用 LLM。";

// Only `operation` is required inside an item, so the schema does not say which other fields a
// given operation needs. There is no account, profile or project field, and additionalProperties
// is false at both object levels, so the schema has no place for one.
constexpr std::string_view kMemorySchema = R"({
  "type": "object",
  "properties": {
    "idempotencyKey": {"type": "string"},
    "operations": {
      "type": "array", "minItems": 1, "maxItems": 100,
      "items": {
        "type": "object",
        "required": ["operation"],
        "additionalProperties": false,
        "properties": {
          "operation": {"type": "string", "enum": ["add", "replace", "delete", "merge", "deduplicate", "compact"]},
          "kind": {"type": "string", "enum": ["user", "memory"]},
          "content": {"type": "string"},
          "confidence": {"type": "integer", "minimum": 0, "maximum": 100},
          "id": {"type": "string"},
          "expectedRevision": {"type": "integer", "minimum": 1},
          "permanent": {"type": "boolean"},
          "ids": {"type": "array", "items": {"type": "string"}},
          "keepId": {"type": "string"},
          "removeIds": {"type": "array", "items": {"type": "string"}},
          "sourceIds": {"type": "array", "items": {"type": "string"}},
          "expectedRevisions": {"type": "object", "additionalProperties": {"type": "integer", "minimum": 1}}
        }
      }
    }
  },
  "required": ["idempotencyKey", "operations"],
  "additionalProperties": false
})";

// Nothing is required, so an empty object satisfies this schema. `projectId` may be given, but
// session_search_handler accepts only the project of the current session.
constexpr std::string_view kSessionSearchSchema = R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "query": {"type": "string"},
    "sessionId": {"type": "string"},
    "messageId": {"type": "string"},
    "projectId": {"type": "string"},
    "limit": {"type": "integer", "minimum": 1, "maximum": 100},
    "before": {"type": "integer", "minimum": 0, "maximum": 50},
    "after": {"type": "integer", "minimum": 0, "maximum": 50}
  }
})";

// Parameters are taken by value so that they live in the coroutine frame while it is suspended.
// The context is checked before the arguments are read, so a call lacking both fails with the
// security error.
runtime::Task<Result<Json>> memory_handler(std::shared_ptr<MemoryCore> core, Json arguments,
                                           std::optional<ToolRuntimeContext> context) {
  if (!context) co_return fail(OrvaneError::security_violation("memory 工具缺少受信运行时上下文"));
  auto request = MemoryToolRequest::read(arguments);
  if (!request) co_return fail(OrvaneError::invalid_input("memory 参数无效: " + request.error().detail()));
  auto applied = co_await core->apply_memory_tool_request(std::move(*request), std::move(*context));
  if (!applied) co_return fail(std::move(applied.error()));
  co_return util::plain_json(to_json(*applied));
}

runtime::Task<Result<Json>> session_search_handler(std::shared_ptr<MemoryCore> core, Json arguments,
                                                   std::optional<ToolRuntimeContext> context) {
  if (!context) co_return fail(OrvaneError::security_violation("session_search 缺少受信运行时上下文"));
  // The scope is resolved before the arguments are parsed, because the project check and the
  // account and profile below depend on it.
  auto scope = co_await core->runtime_memory_scope(std::move(*context));
  if (!scope) co_return fail(std::move(scope.error()));
  auto request = SessionSearchRequest::read(arguments);
  if (!request) co_return fail(OrvaneError::invalid_input("session_search 参数无效: " + request.error().detail()));
  // An omitted project passes this check and stays unset in the request; a different one is
  // refused, not silently replaced.
  if (request->project_id && request->project_id != scope->project_id)
    co_return fail(OrvaneError::security_violation("只能显式限制到当前会话项目"));
  // Assigned after parsing, so these values overwrite whatever the request held for account and
  // profile.
  request->account_id = scope->account_id;
  request->profile_id = scope->profile_id;
  auto hits = co_await core->session_search(std::move(*request));
  if (!hits) co_return fail(std::move(hits.error()));
  // Starting from an array makes a search without hits answer with an empty list instead of null.
  Json out = Json::array();
  for (const auto& hit : *hits) {
    auto item = util::plain_json(nlohmann::ordered_json(hit));
    // One hit that cannot be converted fails the whole call; no partial list is returned.
    if (!item) co_return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  co_return out;
}

tools::RegisteredTool memory_tool(std::string name, std::string_view description, std::string_view schema,
                                  bool approval, tools::handler::ContextFn handler) {
  tools::RegisteredTool tool;
  tool.source = tools::ToolSource::from(kMemoryToolSource);
  tool.name = std::move(name);
  tool.description = std::string(description);
  tool.parameters = Json::parse(schema);
  tool.handler = tools::handler::make_context_handler(std::move(handler));
  tool.requires_approval = approval;
  return tool;
}

}  // namespace

runtime::Task<Result<void>> register_memory_tools(std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                  std::shared_ptr<MemoryCore> core) {
  auto memory = memory_tool("memory", kMemoryDescription, kMemorySchema, true,
                            [core](Json arguments, std::optional<ToolRuntimeContext> context) {
                              return memory_handler(core, std::move(arguments), std::move(context));
                            });
  if (auto registered = co_await registry->register_tool(std::move(memory)); !registered)
    co_return fail(std::move(registered.error()));
  auto search = memory_tool("session_search", kSessionSearchDescription, kSessionSearchSchema, false,
                            [core = std::move(core)](Json arguments, std::optional<ToolRuntimeContext> context) {
                              return session_search_handler(core, std::move(arguments), std::move(context));
                            });
  co_return co_await registry->register_tool(std::move(search));
}

}  // namespace orvane::memory
