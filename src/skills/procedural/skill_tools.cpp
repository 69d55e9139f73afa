/*
 * Connects three agent tools to the skill library: each call resolves its runtime context to a
 * scope, runs one library operation in it and returns the resulting record as JSON. Registration
 * builds the tools one after another through a common helper, whose closure starts the matching
 * coroutine with its own copy of the resolver. Errors of the resolver are passed on as they are,
 * while those of the library are turned into invalid-input errors. The tool that proposes changes
 * first runs the recovery of the review folder and goes no further if that fails.
 */
#include "skills/procedural/skill_tools.hpp"

#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/procedural/recovery.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/plain_json.hpp"

namespace orvane::skills::procedural {

namespace {

using tools::Json;
using tools::ToolRuntimeContext;
using Context = std::optional<ToolRuntimeContext>;

constexpr std::string_view kListDescription =
    "列出和搜索当前 Profile 可见的 Skills 名称、描述、分类、来源、revision 与支持文件；不会加载正文。";
constexpr std::string_view kViewDescription = "按需加载当前 Profile 可见 Skill 的正文或支持文件。";
constexpr std::string_view kManageDescription = "向当前 Profile 提交 Skill 修改候选；不会直接修改 Active Skill。";

// "query" is not required; a call without it lists the skills unfiltered.
constexpr std::string_view kListSchema = R"({
  "type": "object",
  "properties": {"query": {"type": "string"}},
  "additionalProperties": false
})";
constexpr std::string_view kViewSchema = R"({
  "type": "object",
  "properties": {"skill": {"type": "string"}, "path": {"type": "string"}},
  "required": ["skill"],
  "additionalProperties": false
})";
// The properties match, in the same order, the thirteen fields described for SkillManageRequest
// below, so a field added here needs its counterpart there. Only four are required by the schema,
// since which of the others matter depends on the operation.
constexpr std::string_view kManageSchema = R"({
  "type": "object",
  "properties": {
    "operation": {"type": "string", "enum": ["create", "patch", "edit", "delete", "write_file", "remove_file"]},
    "skill": {"type": "string"},
    "name": {"type": "string"},
    "description": {"type": "string"},
    "path": {"type": "string"},
    "content": {"type": "string"},
    "oldText": {"type": "string"},
    "newText": {"type": "string"},
    "idempotencyKey": {"type": "string"},
    "expectedRevision": {"type": "string"},
    "sessionId": {"type": "string"},
    "messageId": {"type": "string"},
    "reason": {"type": "string"}
  },
  "required": ["operation", "skill", "idempotencyKey", "reason"],
  "additionalProperties": false
})";

// A library failure or an unwritable answer, as the agent sees it.
OrvaneError refused(std::string text) { return OrvaneError::invalid_input(std::move(text)); }

// Turns an ordered record into the Json type that the tools return. Only the detail text of a
// failed conversion is kept.
Result<Json> answer(const nlohmann::ordered_json& record) {
  auto out = util::plain_json(record);
  if (!out) return fail(refused(out.error().detail()));
  return out;
}

// Arguments that are not an object, a missing key and a value of another type all give nothing. So
// {"query": 5} lists everything, and {"skill": 5} is reported as a missing skill.
std::optional<std::string> string_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parameters are taken by value because the coroutine can be suspended after its caller's
// objects are gone; by-value parameters live in its own frame.
runtime::Task<Result<Json>> list_skills(ProfileScopedSkillResolver resolver, Json arguments, Context context) {
  auto scope = co_await resolver.resolve(std::move(context));
  if (!scope) co_return fail(std::move(scope.error()));
  auto query = string_argument(arguments, "query");
  // The view points into `query`, which stays in the coroutine frame for the whole call.
  auto skills = managed_skills_list(*scope, query ? std::optional<std::string_view>(*query) : std::nullopt);
  if (!skills) co_return fail(refused(std::move(skills.error())));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& skill : *skills) list.push_back(to_json(skill));
  co_return answer(nlohmann::ordered_json{{"skills", std::move(list)}});
}

runtime::Task<Result<Json>> view_skill(ProfileScopedSkillResolver resolver, Json arguments, Context context) {
  auto scope = co_await resolver.resolve(std::move(context));
  // The scope is settled before the arguments are looked at, so a call with a bad context reports
  // that error and not a missing "skill".
  if (!scope) co_return fail(std::move(scope.error()));
  auto skill = string_argument(arguments, "skill");
  if (!skill) co_return fail(refused("skill 必填"));
  auto path = string_argument(arguments, "path");
  auto view = managed_skill_view(*scope, *skill, path ? std::optional<std::string_view>(*path) : std::nullopt);
  if (!view) co_return fail(refused(std::move(view.error())));
  co_return answer(to_json(*view));
}

// Unlike the two reading tools, this one takes the arguments as one record, and a failed read ends
// the call with the reader's detail.
runtime::Task<Result<Json>> manage_skill(ProfileScopedSkillResolver resolver, Json arguments, Context context) {
  auto scope = co_await resolver.resolve(std::move(context));
  if (!scope) co_return fail(std::move(scope.error()));
  // Interrupted approvals are settled before anything new is proposed, even
  // for arguments that turn out unreadable.
  if (auto recovered = recover_skill_review_state(*scope); !recovered)
    co_return fail(refused(std::move(recovered.error())));
  auto request = SkillManageRequest::read(arguments);
  if (!request) co_return fail(refused("skill_manage 参数无效: " + request.error().detail()));
  // The answer is the candidate's record, not the changed skill.
  auto candidate = propose_skill_change(*scope, *request);
  if (!candidate) co_return fail(refused(std::move(candidate.error())));
  co_return answer(to_json(*candidate));
}

using Handler = runtime::Task<Result<Json>> (*)(ProfileScopedSkillResolver, Json, Context);

// Gives the three tools their common shape. The source is the same tag for each of them, and the
// schema text is parsed once here, at registration, not per call.
tools::RegisteredTool skill_tool(std::string name, std::string_view description, std::string_view schema,
                                 ProfileScopedSkillResolver resolver, Handler handler) {
  tools::RegisteredTool tool;
  tool.source = tools::ToolSource::from(kSkillToolSource);
  tool.name = std::move(name);
  tool.description = std::string(description);
  // parse throws on malformed text, so a mistake in one of the schema literals above surfaces when
  // the tool is registered.
  tool.parameters = Json::parse(schema);
  tool.handler = tools::handler::make_context_handler(
      [resolver = std::move(resolver), handler](Json arguments, Context context) {
        // The resolver is copied and not moved, because the same closure serves every later call
        // of the tool. The arguments and context belong to this call alone and can be moved.
        return handler(resolver, std::move(arguments), std::move(context));
      });
  return tool;
}

}  // namespace

// Makes the fields known to Boost.Describe, so that read_record can fill them by reflection. A
// field left out of this list is not visible to it.
BOOST_DESCRIBE_STRUCT(SkillManageRequest, (),
                      (operation, skill, name, description, path, content, old_text, new_text, idempotency_key,
                       expected_revision, session_id, message_id, reason))

Result<SkillManageRequest> SkillManageRequest::read(const Json& value) {
  return util::read_record<SkillManageRequest>(
      value, {.expected = "struct SkillManageRequest", .form = util::JsonForm::ObjectOrFullArray});
}

// Holding the registry by shared pointer keeps it alive across the suspensions. When a later tool
// is refused, the earlier ones stay registered, as nothing here takes them back.
runtime::Task<Result<void>> register_profile_scoped_skill_tools(std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                                ProfileScopedSkillResolver resolver) {
  auto list = skill_tool("skills_list", kListDescription, kListSchema, resolver, list_skills);
  if (auto done = co_await registry->register_tool(std::move(list)); !done) co_return fail(std::move(done.error()));
  auto view = skill_tool("skill_view", kViewDescription, kViewSchema, resolver, view_skill);
  if (auto done = co_await registry->register_tool(std::move(view)); !done) co_return fail(std::move(done.error()));
  // The last use of the resolver, so it is moved here after being copied for the first two tools.
  auto manage = skill_tool("skill_manage", kManageDescription, kManageSchema, std::move(resolver), manage_skill);
  co_return co_await registry->register_tool(std::move(manage));
}

}  // namespace orvane::skills::procedural
