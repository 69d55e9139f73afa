// The skill tools through the real registry on a real database and real
// skill folders: the scope of the calling session (its folders, a missing
// or unknown session), listing and viewing, and proposals read from the
// tool's arguments with the library's refusals passed on unchanged.
#include <gtest/gtest.h>

#include "skills/procedural/skill_tools.hpp"
#include "skills/roots.hpp"
#include "skills/skill_test_support.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = orvane::storage::testing;
using nlohmann::json;
using orvane::skills::scope_hash;
using orvane::skills::testing::skill_text;
using orvane::skills::testing::write_file;

// Drives the skill tools as an agent's call would, with the registry, resolver, database and
// folders all real. SetUp builds them in the order they depend on each other, and each test then
// goes through call() or one of its two wrappers.
class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = st::run_task(rt, orvane::storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    storage = *engine;
    // The resolver takes the storage pool, so it can only be built once the engine is open; that
    // is why it is an optional filled here. Registration below dereferences it and must come
    // after.
    resolver.emplace(orvane::skills::procedural::ProfileScopedSkillResolver{
        {dir.path() / "base"}, dir.path() / "data", storage->pool()});
    auto registered =
        st::run_task(rt, orvane::skills::procedural::register_profile_scoped_skill_tools(registry, *resolver));
    ASSERT_TRUE(registered.has_value()) << registered.error().display();
    // S has a NULL owner, E an empty one and W the owner u1 with the profile work. NULL and the
    // empty string must stay distinct, because they lead to different accounts.
    sql("INSERT INTO chat_sessions (id, owner_user_id) VALUES ('S', NULL), ('E', ''), ('W', 'u1');"
        "UPDATE chat_sessions SET memory_profile_id = 'work' WHERE id = 'W'");
    write_file(dir.path() / "base" / "pdf-tools" / "SKILL.md", skill_text("PDF Tools", "Reads pdf files"));
    write_file(dir.path() / "base" / "notes" / "SKILL.md", skill_text("Notes", "Keeps notes"));
  }
  void sql(const std::string& text) { st::exec(storage->db_path(), text); }

  // Rebuilds the expected profile folder from the two hashes without creating it, so tests can
  // also use it to check that a folder is absent.
  fs::path active_dir(const std::string& account, const std::string& profile) const {
    return dir.path() / "data" / "memory-profiles" / scope_hash(account) / scope_hash(profile) / "skills";
  }

  orvane::tools::ToolResult call(const std::string& tool, json arguments, std::optional<std::string> from) {
    std::optional<orvane::tools::ToolRuntimeContext> context;
    // No value sends no runtime context at all, while an empty string sends a context with an
    // empty session id. The scope test needs both forms.
    if (from) context.emplace().session_id = *from;
    auto result = st::run_task(
        rt, registry->execute_with_runtime_context(tool, "call", std::move(arguments), std::move(context)));
    // A refusal by a tool is a result with success false; a missing result means the registry call
    // itself failed, which no test here expects. The error is streamed only when the check fails,
    // so it is not read from a good result.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result.value_or(orvane::tools::ToolResult{});
  }
  // Returns the error text for an exact comparison. Should the tool succeed after all, the check
  // fails and the text is empty, so the caller's comparison fails too.
  std::string refusal(const std::string& tool, json arguments, std::optional<std::string> from = "S") {
    auto result = call(tool, std::move(arguments), std::move(from));
    EXPECT_FALSE(result.success) << result.output.dump();
    return result.error.value_or("");
  }
  json output(const std::string& tool, json arguments, std::optional<std::string> from = "S") {
    auto result = call(tool, std::move(arguments), std::move(from));
    EXPECT_TRUE(result.success) << result.error.value_or("");
    return result.output;
  }
  // Builds the four fields that a complete request needs; extra adds those of one operation, such
  // as oldText and newText for a patch. A key present in both takes the value from extra.
  static json manage(std::string operation, std::string skill, std::string key, json extra = json::object()) {
    json out = {{"operation", std::move(operation)}, {"skill", std::move(skill)}, {"idempotencyKey", std::move(key)},
                {"reason", "测试"}};
    out.update(extra);
    return out;
  }

  // Members are destroyed in reverse order, so the registry and the resolver go before the
  // storage, the folder and, last, the runtime that ran their tasks.
  orvane::runtime::Runtime rt{2, 1};
  st::TempDir dir;
  std::shared_ptr<orvane::storage::StorageEngine> storage;
  std::optional<orvane::skills::procedural::ProfileScopedSkillResolver> resolver;
  std::shared_ptr<orvane::tools::registry::DefaultToolRegistry> registry =
      orvane::tools::registry::DefaultToolRegistry::create();
};

TEST_F(SkillToolsTest, TheCallingSessionDecidesTheFolders) {
  struct Case {
    std::string session;
    std::string account;
    std::string profile;
  };
  // A NULL owner becomes the account __local__, but an empty owner stays the empty account.
  // Sessions without a profile id use default.
  for (const auto& c : {Case{"S", "__local__", "default"}, Case{"E", "", "default"}, Case{"W", "u1", "work"}}) {
    orvane::tools::ToolRuntimeContext context;
    context.session_id = c.session;
    auto resolved = st::run_task(rt, resolver->resolve(std::move(context)));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    EXPECT_EQ(resolved->managed_skills_dir, active_dir(c.account, c.profile)) << c.session;
    EXPECT_EQ(resolved->review_dir, active_dir(c.account, c.profile).parent_path() / "skill-review");
    // The shared folder comes first and the profile's own folder last.
    EXPECT_EQ(resolved->skill_roots, (std::vector<fs::path>{dir.path() / "base", active_dir(c.account, c.profile)}));
    EXPECT_EQ(scope_hash(c.account).size(), 24u);
  }
  EXPECT_NE(active_dir("", "default"), active_dir("__local__", "default"));
  // This has to run before anything writes to a profile folder, since such a write would create
  // data as well.
  EXPECT_FALSE(fs::exists(dir.path() / "data")) << "resolving creates nothing";

  const std::string missing = "非法输入: Skill 工具缺少会话作用域";
  // The arguments are incomplete for skill_manage, yet the session error is expected, so the scope
  // is settled before the arguments are judged.
  for (const auto& tool : {"skills_list", "skill_view", "skill_manage"}) {
    EXPECT_EQ(refusal(tool, {{"skill", "notes"}}, std::nullopt), missing) << tool;
    EXPECT_EQ(refusal(tool, {{"skill", "notes"}}, ""), missing) << tool;
    EXPECT_EQ(refusal(tool, {{"skill", "notes"}}, "  "), missing) << tool;
    EXPECT_EQ(refusal(tool, {{"skill", "notes"}}, "nobody"), "非法输入: Skill 工具会话不存在") << tool;
    // A blank id counts as missing, but an id is not trimmed for the lookup: " S " is an unknown
    // session although S exists.
    EXPECT_EQ(refusal(tool, {{"skill", "notes"}}, " S "), "非法输入: Skill 工具会话不存在") << tool;
  }
}

TEST_F(SkillToolsTest, ListingAndViewingSeeTheProfilesSkills) {
  auto all = output("skills_list", json::object());
  ASSERT_EQ(all["skills"].size(), 2u);
  // A query that is not a string is ignored rather than refused, so both skills are listed.
  EXPECT_EQ(output("skills_list", {{"query", 5}})["skills"].size(), 2u);
  // Blanks around the query are dropped; otherwise "  pdf " would match neither skill.
  auto pdf = output("skills_list", {{"query", "  pdf "}})["skills"];
  ASSERT_EQ(pdf.size(), 1u);
  EXPECT_EQ(pdf[0]["folder"], "pdf-tools");

  EXPECT_EQ(refusal("skill_view", json::object()), "非法输入: skill 必填");
  // Without a file path the view falls back to SKILL.md. fileContent holds the whole file, while
  // body has the front matter taken off.
  auto view = output("skill_view", {{"skill", "notes"}});
  EXPECT_EQ(view["filePath"], "SKILL.md");
  EXPECT_EQ(view["fileContent"], skill_text("Notes", "Keeps notes"));
  EXPECT_EQ(view["body"].get<std::string>().find("name:"), std::string::npos);
  EXPECT_EQ(refusal("skill_view", {{"skill", "absent"}}), "非法输入: 未找到 Skill：absent");
}

TEST_F(SkillToolsTest, ProposalsPassTheLibrarysRulesOn) {
  // The patch and write_file cases need a skill in the profile of S. Its body holds "twice" two
  // times, so the patch's oldText matches 2 times and is refused as ambiguous.
  write_file(active_dir("__local__", "default") / "mine" / "SKILL.md", skill_text("Mine", "d", "twice twice"));
  struct Case {
    json arguments;
    std::string refused;  // "" when the proposal is filed
  };
  // The last two cases sit on either side of the key limit: 161 characters are refused and 160 are
  // accepted. The two write_file cases differ only in the path, as notes.md lies outside the three
  // support folders.
  const Case cases[] = {
      {manage("create", "技能", "k1"), "非法输入: Skill 名称无法生成安全目录名。"},
      {manage("patch", "mine", "k2", {{"oldText", "twice"}, {"newText", "once"}}),
       "非法输入: oldText 必须且只能匹配一次，当前匹配 2 次。"},
      {manage("write_file", "mine", "k3", {{"path", "notes.md"}, {"content", "x"}}),
       "非法输入: Skill 支持文件只能位于 references/、templates/ 或 scripts/。"},
      {manage("write_file", "mine", "k4", {{"path", "references/notes.md"}, {"content", "x"}}), ""},
      {manage("create", "x", std::string(161, 'k')), "非法输入: idempotencyKey 不能为空且不得超过 160 个字符。"},
      {manage("create", "Long Key", std::string(160, 'k')), ""},
  };
  for (const auto& c : cases) {
    // call() is used directly because the table mixes filed and refused proposals, and each
    // wrapper accepts only one of them.
    auto result = call("skill_manage", c.arguments, "S");
    EXPECT_EQ(result.success, c.refused.empty()) << c.arguments.dump() << " " << result.error.value_or("");
    EXPECT_EQ(result.error.value_or(""), c.refused) << c.arguments.dump();
  }

  // The folder name is derived from the title: letters are lowered, and the space and the
  // underscore each become a hyphen, which gives my-cool-skill.
  auto created = output("skill_manage", manage("create", "My Cool_Skill", "cool"));
  EXPECT_EQ(created["skillFolder"], "my-cool-skill");
  EXPECT_EQ(created["status"], "pending");
  EXPECT_EQ(created["source"]["actor"], "agent");
  // Repeating the request with the same idempotency key returns the first proposal's id instead of
  // filing a second one.
  EXPECT_EQ(output("skill_manage", manage("create", "My Cool_Skill", "cool"))["id"], created["id"]);
  EXPECT_FALSE(fs::exists(active_dir("__local__", "default") / "my-cool-skill")) << "nothing changes before review";

  json no_reason = manage("delete", "mine", "k6");
  no_reason.erase("reason");
  EXPECT_TRUE(refusal("skill_manage", no_reason).starts_with("非法输入: skill_manage 参数无效: missing field `reason`"));
  // A request may also be an array, with the fields given by position. Two elements are too few,
  // and the message names the 13 that are needed.
  EXPECT_NE(refusal("skill_manage", json::array({"create", "x"})).find("struct SkillManageRequest with 13 elements"),
            std::string::npos);
  // Counting from 0, the key is at position 8, the session id at 10, the message id at 11 and the
  // reason at 12; null fills the optional places. The source records s-1 from the request,
  // although the call came from session S.
  auto as_array = output("skill_manage", json::array({"create", "Array Skill", nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, "arr", nullptr, "s-1", "m-1", "why"}));
  EXPECT_EQ(as_array["skillFolder"], "array-skill");
  EXPECT_EQ(as_array["source"]["sessionId"], "s-1");
}

}  // namespace

namespace {

// Pins the reader's messages word for word, since the tool passes them on to its caller.
TEST(SkillManageRequestTest, ReadErrorsAreExact) {
  using orvane::skills::procedural::SkillManageRequest;
  struct Case {
    std::string_view request;
    std::string_view error;
  };
  // An unknown field is ignored, a null optional field counts as absent, and an operation may also
  // be written as an object with a null value. When more than one thing is off, one message is
  // given: the number in skill is reported before the absent reason, and the absent idempotencyKey
  // rather than the number in expectedRevision.
  const Case cases[] = {
      {R"({"operation":"edit","skill":"s","idempotencyKey":"k","reason":"r","oldText":null,"extra":1})", "ok"},
      {R"({"operation":{"create":null},"skill":"s","idempotencyKey":"k","reason":"r"})", "ok"},
      {R"(["create","s",null,null,null,null,null,null,"k",null,null,null,"r"])", "ok"},
      {R"({"skill":"s","idempotencyKey":"k","reason":"r"})", "missing field `operation`"},
      {R"({"operation":"rename","skill":"s","idempotencyKey":"k","reason":"r"})",
       "unknown variant `rename`, expected one of `create`, `patch`, `edit`, `delete`, `write_file`, `remove_file`"},
      {R"({"operation":"edit","skill":1,"idempotencyKey":"k"})", "invalid type: integer `1`, expected a string"},
      {R"({"operation":"edit","skill":"s","name":[],"idempotencyKey":"k","reason":"r"})",
       "invalid type: sequence, expected a string"},
      {R"({"operation":"edit","skill":"s","idempotencyKey":"k"})", "missing field `reason`"},
      {R"({"operation":"edit","skill":"s","reason":"r","expectedRevision":2})", "missing field `idempotencyKey`"},
      {R"("edit")", "invalid type: string \"edit\", expected struct SkillManageRequest"},
  };
  for (const auto& c : cases) {
    auto read = SkillManageRequest::read(json::parse(c.request));
    // detail() is the bare message; through the tool the same text arrives behind a prefix, as the
    // missing reason in the test above shows.
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.request;
  }
  // The two raw strings join into one JSON text. Its camelCase keys must land in the snake_case
  // fields checked below.
  auto read = SkillManageRequest::read(json::parse(
      R"({"operation":"patch","skill":"s","oldText":"a","newText":"b","idempotencyKey":"k",)"
      R"("expectedRevision":"v","sessionId":"x","messageId":"m","reason":"r"})"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->old_text, "a");
  EXPECT_EQ(read->new_text, "b");
  EXPECT_EQ(read->expected_revision, "v");
  EXPECT_EQ(read->message_id, "m");
}

}  // namespace
