/*
 * Builds three built-in tools that work purely on their arguments and a fixed list of node ids,
 * with no store or network behind them. Each builder pairs a hand-written JSON schema with a small
 * coroutine and passes both to builtin_record, which fills in the common fields. The tools are
 * linked by the node ids: one lists them, and the rule tool accepts only an id from that list. The
 * schemas are descriptions for the caller; the handlers do not validate against them.
 */
#include "tools/builtins/node_tools.hpp"

#include <algorithm>

#include "tools/handler.hpp"

namespace orvane::tools::builtins {

namespace {

using nlohmann::json;

constexpr std::string_view kAskUserDescription =
    "当你需要用户补充信息、澄清需求细节或让用户在真实备选项中选择时必须调用此工具。不要在 assistant "
    "正文里直接提问；把问题放入 fields，让前端统一弹出询问框。本工具只用于需求澄清，不用于动作批准、权限批准或高风险"
    "操作确认；没有真实备选项时使用 text/textarea，不要补“推荐/不知道/自定义”等通用选项。";
constexpr std::string_view kListNodesDescription = "列出当前平台所有预装的通用工作流节点 ID（文档 / 记录 / 分析 / 记忆）";
// The draft is only returned: nothing stores it or queues it for review.
constexpr std::string_view kCreateRuleDescription = "为指定工作流节点起草一条规则（草案只随本次回答返回，不会保存）";
constexpr std::string_view kCreateRuleNote = "规则草案只在本次回答中返回，未保存，也未进入审核队列";

json typed(std::string_view type) { return {{"type", type}}; }
json described(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// Built from the inside out, option into options into field into fields, because each part is
// moved into the next and must be complete by then. The empty objects under "defaultValue" and
// "payload" are schemas without constraints, which admit any JSON value.
json ask_user_schema() {
  // nlohmann::json turns a braced list into an object only if every element is itself a pair that
  // starts with a string. So {"label", "value"} becomes the array ["label","value"], while the
  // list of pairs around it becomes an object.
  json option = {{"type", "object"},
                 {"properties", {{"label", typed("string")}, {"value", typed("string")}}},
                 {"required", {"label", "value"}},
                 {"additionalProperties", false}};
  json options = described("array", "仅在 single_choice 或 multi_choice 有真实备选答案时提供；不要为 text/textarea "
                                    "补选项，也不要用推荐/不知道/自定义凑数");
  // A field may leave options out, but a list that is given must hold one to three entries.
  options["minItems"] = 1;
  options["maxItems"] = 3;
  options["items"] = std::move(option);
  json field_type = typed("string");
  field_type["enum"] = {"text", "textarea", "single_choice", "multi_choice", "boolean", "number", "file"};
  json field = {{"type", "object"},
                {"properties",
                 {{"id", typed("string")},
                  {"label", typed("string")},
                  {"type", std::move(field_type)},
                  {"required", typed("boolean")},
                  {"options", std::move(options)},
                  {"placeholder", typed("string")},
                  {"defaultValue", json::object()}}},
                {"required", {"id", "label", "type"}},
                {"additionalProperties", false}};
  json fields = described("array", "需要用户填写或选择的字段；每个字段代表一个问题");
  fields["minItems"] = 1;
  fields["items"] = std::move(field);
  return {{"type", "object"},
          {"properties",
           {{"kind", described("string", "询问类型；ask_user V1 仅用于需求澄清，通常为 clarification")},
            {"title", described("string", "询问框标题")},
            {"description", described("string", "给用户看的简短需求澄清说明；不得作为动作批准、权限批准或高风险操作确认")},
            {"fields", std::move(fields)},
            {"submitLabel", typed("string")},
            {"cancelLabel", typed("string")},
            {"blocking", typed("boolean")},
            {"payload", json::object()}}},
          {"required", {"title", "fields"}},
          {"additionalProperties", false}};
}

// The range and the default of 100 exist only in this schema: draft_rule neither checks a priority
// nor fills one in.
json create_rule_schema() {
  json priority = described("integer", "规则优先级（数字越小越优先），默认 100");
  priority["minimum"] = 0;
  priority["maximum"] = 999;
  return {{"type", "object"},
          {"properties",
           {{"node_id", described("string", "目标节点 ID，必须是 list_nodes 返回值之一")},
            {"description", described("string", "规则的人类可读描述（如「客服退款请求进入人工确认」）")},
            {"match_conditions", described("object", "匹配条件 JSON，结构由节点 schema 决定")},
            {"action_payload", described("object", "命中后的动作载荷 JSON，结构由节点 schema 决定")},
            {"priority", std::move(priority)}}},
          {"required", {"node_id", "description"}},
          {"additionalProperties", false}};
}

// Written like a JSON array, so ids a and b give ["a", "b"]; an empty list would give [].
std::string catalogue_text() {
  std::string text = "[";
  for (std::size_t i = 0; i < BUILTIN_NODE_IDS.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + std::string(BUILTIN_NODE_IDS[i]) + "\"";
  }
  return text + "]";
}

// Checks the node id alone and returns the arguments whole under "rule_draft", so the other
// members come back just as they were given.
Result<json> draft_rule(const json& args) {
  // contains has to come first, because operator[] on a const json requires the key to exist and
  // does not report a missing one.
  const json* node = args.is_object() && args.contains("node_id") ? &args["node_id"] : nullptr;
  if (node == nullptr || !node->is_string()) return fail(OrvaneError::internal("create_rule 缺少 node_id 字段"));
  const auto& id = node->get_ref<const std::string&>();
  // The comparison is exact, with no trimming or case folding. The error lists the valid ids, so
  // the caller can correct the call without asking for them first.
  if (std::find(BUILTIN_NODE_IDS.begin(), BUILTIN_NODE_IDS.end(), id) == BUILTIN_NODE_IDS.end())
    return fail(OrvaneError::internal("未知节点 " + id + "——必须是 " + catalogue_text() + " 之一"));
  return json{{"node_id", id}, {"note", kCreateRuleNote}, {"rule_draft", args}, {"status", "draft_not_saved"}};
}

}  // namespace

// Also used by the goal and search tools, so a changed default here reaches them too. Approval is
// off by default; a tool that needs it must set the flag on the returned record.
RegisteredTool builtin_record(std::string_view source_tag, std::string_view name, std::string_view description,
                              Json parameters, ToolHandler handler) {
  RegisteredTool tool;
  tool.source = ToolSource::from(source_tag);
  tool.name = name;
  tool.description = description;
  tool.parameters = std::move(parameters);
  tool.handler = std::move(handler);
  tool.requires_approval = false;
  tool.category = capability::ToolCapabilityCategoryV1::Builtin;
  return tool;
}

RegisteredTool build_list_nodes_tool() {
  json schema = {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
  // The lambda captures nothing, which matters for a coroutine: captures live in the lambda
  // object, not in the coroutine's frame, and could be gone when it resumes.
  auto handler = handler::make_handler([](json) -> runtime::Task<Result<json>> {
    // Starts as an explicit array, so an empty list would be answered as [] and not as null.
    json nodes = json::array();
    for (auto id : BUILTIN_NODE_IDS) nodes.push_back(id);
    co_return json{{"count", BUILTIN_NODE_IDS.size()}, {"nodes", std::move(nodes)}};
  });
  return builtin_record(kBuiltinSourceTag, "list_nodes", kListNodesDescription, std::move(schema), std::move(handler));
}

RegisteredTool build_ask_user_tool() {
  // Returns the questions unchanged as the result; the handler itself neither shows them nor waits
  // for a reply.
  auto handler = handler::make_handler([](json args) -> runtime::Task<Result<json>> { co_return args; });
  return builtin_record(kBuiltinSourceTag, "ask_user", kAskUserDescription, ask_user_schema(), std::move(handler));
}

RegisteredTool build_create_rule_tool() {
  auto handler = handler::make_handler([](json args) -> runtime::Task<Result<json>> { co_return draft_rule(args); });
  auto tool =
      builtin_record(kBuiltinSourceTag, "create_rule", kCreateRuleDescription, create_rule_schema(), std::move(handler));
  // Overrides the default from builtin_record, so this tool asks for approval although its handler
  // only returns a draft.
  tool.requires_approval = true;
  return tool;
}

}  // namespace orvane::tools::builtins
