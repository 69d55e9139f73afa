// The goal commands through the real dispatcher on a real database file: the
// single active goal, the input checks with their messages, the transitions
// and what each clears, the list order and a corrupt stored row.
#include <gtest/gtest.h>

#include "goal/agent_goal.hpp"
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

using ipc::Json;

// Commands are run by name through the base fixture's helpers, which hand back either the reply as
// JSON or the text of the refusal, while direct SQL reads and edits the agent_goals rows those
// commands work on. A goal moves between active, blocked, completed and cancelled; creating a goal
// and resuming one both cancel whichever other goal was active. Assertions within a test build on
// the state left by the earlier ones, so their order matters. A last test calls the input reader
// directly, without a database.
class GoalCommandsTest : public WorkbenchTest {
 protected:
  // The default of three steps makes 0 to 2 the valid step indexes, and the progress test relies
  // on this when it sends 3. Pass other steps to move that limit.
  Json create_goal(const std::string& title, Json steps = Json::array({"s1", "s2", "s3"})) {
    return ok("goal_create",
              {{"input", {{"title", title}, {"successCriteria", Json::array({"done"})}, {"planSteps", steps}}}});
  }
  // A missing id gives an empty string, but an id that is present and not a string makes value()
  // throw.
  std::string id_of(const Json& goal) { return goal.value("id", ""); }
  // Reads through goal_list because goal_get_active cannot show a goal that has been cancelled. An
  // unknown id gives JSON null, and indexing that null yields null again, so the caller's
  // comparison fails instead of crashing.
  Json goal_row(const std::string& id) {
    for (const auto& goal : ok("goal_list"))
      if (goal["id"] == id) return goal;
    return nullptr;
  }
};

TEST_F(GoalCommandsTest, CreatingKeepsExactlyOneActiveGoalAndTrimsItsTexts) {
  auto first = ok("goal_create", {{"input",
                                   {{"title", "  整理周报  "},
                                    {"description", " \t "},
                                    {"successCriteria", Json::array({" a ", "", "a", "　"})},
                                    {"planSteps", Json::array({"x", "  y"})},
                                    {"ignored", 1}}}});
  // Comparing vectors pins the order of the keys as well as their names, so adding or moving a
  // reply field fails here.
  auto keys = keys_of(ordered("goal_get_active"));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "status", "successCriteria", "planSteps",
                                            "currentStepIndex", "blockedReason", "createdAt", "updatedAt",
                                            "completedAt"}));
  EXPECT_EQ(id_of(first).size(), 36u);
  EXPECT_EQ(first["title"], "整理周报");
  // A description of only blanks is stored as null, not as an empty string.
  EXPECT_TRUE(first["description"].is_null());
  EXPECT_EQ(first["status"], "active");
  // Four criteria go in and two come out: the empty one and the one holding only a full-width
  // space are dropped after trimming, while the repeated "a" stays because duplicates are allowed.
  EXPECT_EQ(first["successCriteria"], Json::array({"a", "a"}));
  EXPECT_EQ(first["planSteps"], Json::array({"x", "y"}));
  EXPECT_EQ(first["currentStepIndex"], 0);
  for (const char* time : {"createdAt", "updatedAt"}) {
    auto text = first[time].get<std::string>();
    // 24 characters is a UTC time with milliseconds, such as 2030-01-01T00:00:00.900Z.
    EXPECT_EQ(text.size(), 24u) << text;
    EXPECT_EQ(text.back(), 'Z') << text;
  }
  EXPECT_EQ(scalar("SELECT success_criteria FROM agent_goals"), R"(["a","a"])");

  // The array form, with a description.
  auto second = ok("goal_create", {{"input", Json::array({"第二个", " 说明 ", Json::array({"c"}), Json::array({"p"})})}});
  // The array is positional: title, description, criteria, steps. Its texts are trimmed as in the
  // object form.
  EXPECT_EQ(second["description"], "说明");
  EXPECT_EQ(ok("goal_get_active")["id"], second["id"]);
  // Counted in the table because goal_get_active answers a single goal and would hide a second
  // active row.
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_goals WHERE status = 'active'"), "1");

  auto old = goal_row(id_of(first));
  EXPECT_EQ(old["status"], "cancelled");
  // Being displaced changes the status but sets no completion time. The change time is left out of
  // this list, so the test does not fix it.
  for (const char* unchanged : {"title", "description", "successCriteria", "planSteps", "currentStepIndex",
                                "blockedReason", "createdAt", "completedAt"})
    EXPECT_EQ(old[unchanged], first[unchanged]) << unchanged;
}

TEST_F(GoalCommandsTest, RefusedInputsAnswerTheirDisplayText) {
  struct Case {
    const char* name;
    Json input;
    const char* error;
  };
  // The first case breaks the title rule and the list rule together and gets the title message, so
  // the title is checked first. The others show that blank entries are dropped before a list is
  // tested for emptiness; both lists share one message.
  const Case cases[] = {
      {"blank title before empty lists",
       {{"title", "   "}, {"successCriteria", Json::array()}, {"planSteps", Json::array()}},
       "非法输入: Goal 标题不能为空"},
      {"lists of blanks",
       {{"title", "t"}, {"successCriteria", Json::array({" ", ""})}, {"planSteps", Json::array({"p"})}},
       "非法输入: Goal 必须包含验收标准和计划步骤"},
      {"no steps",
       {{"title", "t"}, {"successCriteria", Json::array({"c"})}, {"planSteps", Json::array({"\n"})}},
       "非法输入: Goal 必须包含验收标准和计划步骤"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text("goal_create", {{"input", c.input}}), c.error);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_goals"), "0");

  // The reader refuses a record that does not read, before the store runs.
  for (const Json& input : {Json{{"title", "t"}, {"successCriteria", Json::array({"c"})}},
                            Json::array({"t", nullptr, Json::array({"c"})}), Json("text")}) {
    // The three inputs are an object without planSteps, an array of three elements instead of
    // four, and a bare string.
    auto answer = call("goal_create", {{"input", input}});
    EXPECT_FALSE(answer.ok);
    // A reader failure answers with an object, which tells it apart from the plain display text of
    // the refusals above.
    EXPECT_TRUE(answer.value.is_object()) << answer.value.dump();
  }
  // The id names no goal, yet the answer is an object, not the "does not exist" text: 1.5 fails as
  // an index before any goal is looked up.
  auto fraction = call("goal_update_progress", {{"id", "x"}, {"currentStepIndex", 1.5}});
  EXPECT_FALSE(fraction.ok);
  EXPECT_TRUE(fraction.value.is_object()) << fraction.value.dump();
}

TEST_F(GoalCommandsTest, ProgressIsCheckedInOrderAndStoredOnTheActiveGoal) {
  // The goal is unknown and the index negative, and the index message wins. With index 0 the next
  // call passes that check and reaches the lookup.
  EXPECT_EQ(error_text("goal_update_progress", {{"id", "no-such-goal"}, {"currentStepIndex", -1}}),
            "非法输入: current_step_index 不能小于 0");
  EXPECT_EQ(error_text("goal_update_progress", {{"id", "no-such-goal"}, {"currentStepIndex", 0}}),
            "非法输入: Goal 不存在");
  auto goal = create_goal("g");
  // Three steps allow 0, 1 and 2, so 3 is the first index refused.
  EXPECT_EQ(error_text("goal_update_progress", {{"id", id_of(goal)}, {"currentStepIndex", 3}}),
            "非法输入: current_step_index 不能超过计划步骤范围");
  auto moved = ok("goal_update_progress", {{"id", id_of(goal)}, {"currentStepIndex", 2}});
  EXPECT_EQ(moved["currentStepIndex"], 2);
  EXPECT_EQ(scalar("SELECT current_step_index FROM agent_goals"), "2");

  ok("goal_block", {{"id", id_of(goal)}, {"reason", "等资料"}});
  // Index 0 would be in range, so this refusal comes from the blocked status alone.
  EXPECT_EQ(error_text("goal_update_progress", {{"id", id_of(goal)}, {"currentStepIndex", 0}}),
            "非法输入: 只能更新进行中 Goal 的进度");

  auto single = create_goal("one step", Json::array({"only"}));
  // A new goal already stands at 0, so this also shows that writing the same index again succeeds.
  EXPECT_EQ(ok("goal_update_progress", {{"id", id_of(single)}, {"currentStepIndex", 0}})["currentStepIndex"], 0);
}

TEST_F(GoalCommandsTest, TransitionsSetAndClearTheirColumns) {
  // The blank reason is reported although the goal does not exist either, so the reason is checked
  // before the lookup.
  EXPECT_EQ(error_text("goal_block", {{"id", "no-such-goal"}, {"reason", "  "}}), "非法输入: 卡点原因不能为空");
  for (const char* command : {"goal_complete", "goal_cancel", "goal_resume"})
    EXPECT_EQ(error_text(command, {{"id", "no-such-goal"}}), "非法输入: Goal 不存在") << command;
  EXPECT_EQ(error_text("goal_block", {{"id", "no-such-goal"}, {"reason", "r"}}), "非法输入: Goal 不存在");

  auto goal = create_goal("g");
  auto id = id_of(goal);
  EXPECT_EQ(error_text("goal_resume", {{"id", id}}), "非法输入: 只能恢复已卡住的 Goal");

  auto completed = ok("goal_complete", {{"id", id}});
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["completedAt"].get<std::string>().size(), 24u);
  EXPECT_TRUE(ok("goal_get_active").is_null());
  // Completed goals cannot be resumed directly; they have to be blocked first, as the next steps
  // do.
  EXPECT_EQ(error_text("goal_resume", {{"id", id}}), "非法输入: 只能恢复已卡住的 Goal");

  // Blocking accepts a completed goal. It trims the reason and clears completedAt, so a blocked
  // row never keeps a stale completion time.
  auto blocked = ok("goal_block", {{"id", id}, {"reason", "  缺数据  "}});
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["blockedReason"], "缺数据");
  EXPECT_TRUE(blocked["completedAt"].is_null());

  // Resuming while another goal is active cancels that one.
  auto other = create_goal("other");
  auto resumed = ok("goal_resume", {{"id", id}});
  EXPECT_EQ(resumed["status"], "active");
  EXPECT_TRUE(resumed["blockedReason"].is_null());
  EXPECT_EQ(goal_row(id_of(other))["status"], "cancelled");
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_goals WHERE status = 'active'"), "1");

  ok("goal_block", {{"id", id}, {"reason", "r"}});
  auto cancelled = ok("goal_cancel", {{"id", id}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  // The goal was blocked with a reason just before, so null here means that cancelling cleared it.
  EXPECT_TRUE(cancelled["blockedReason"].is_null());
  EXPECT_TRUE(cancelled["completedAt"].is_null());
  // Completing also works from cancelled and sets a completion time again.
  auto recompleted = ok("goal_complete", {{"id", id}});
  EXPECT_EQ(recompleted["status"], "completed");
  EXPECT_FALSE(recompleted["completedAt"].is_null());
}

TEST_F(GoalCommandsTest, ListOrdersBySecondThenLaterCreatedAndFailsOnACorruptRow) {
  EXPECT_EQ(ok("goal_list"), Json::array());
  EXPECT_TRUE(ok("goal_get_active").is_null());
  auto older = create_goal("older");
  auto earlier = create_goal("earlier");
  auto later = create_goal("later");
  // Same second for the last two, the earlier-created one changed later within it.
  sql("UPDATE agent_goals SET updated_at = '2030-01-01T00:00:00.900Z' WHERE id = '" + id_of(earlier) + "';"
      "UPDATE agent_goals SET updated_at = '2030-01-01T00:00:00.100Z' WHERE id = '" + id_of(later) + "';"
      "UPDATE agent_goals SET updated_at = '2029-12-31T23:59:59.999Z' WHERE id = '" + id_of(older) + "';");
  std::vector<std::string> titles;
  for (const auto& goal : ok("goal_list")) titles.push_back(goal["title"]);
  // Compared by full time, "earlier" (.900) would come before "later" (.100). Only whole seconds
  // count, so the two tie and the goal created later goes first; "older" falls in the previous
  // second and comes last.
  EXPECT_EQ(titles, (std::vector<std::string>{"later", "earlier", "older"}));

  // Valid JSON of the wrong shape, a number in place of a step text, counts as corrupt, and one
  // such row fails the whole list.
  sql("UPDATE agent_goals SET plan_steps = '[1]' WHERE id = '" + id_of(older) + "'");
  auto broken = error_text("goal_list");
  EXPECT_TRUE(broken.starts_with("业务校验失败: Goal 计划步骤 JSON 已损坏: ")) << broken;
  // Both columns are now broken and the error names the criteria, so they are read before the
  // steps.
  sql("UPDATE agent_goals SET plan_steps = '[\"p\"', success_criteria = 'x' WHERE id = '" + id_of(older) + "'");
  broken = error_text("goal_list");
  EXPECT_TRUE(broken.starts_with("业务校验失败: Goal 验收标准 JSON 已损坏: ")) << broken;

  sql("PRAGMA ignore_check_constraints = ON; UPDATE agent_goals SET status = 'paused' WHERE id = '" + id_of(later) +
      "'");
  // The row fails while it is being read, so the answer is a storage error and not the rule that
  // only blocked goals resume.
  auto read = error_text("goal_resume", {{"id", id_of(later)}});
  EXPECT_TRUE(read.starts_with("存储错误: ")) << read;
  EXPECT_NE(read.find("非法 Goal 状态: paused"), std::string::npos) << read;
}

}  // namespace
}  // namespace orvane::testing

namespace {

TEST(GoalCreateInputTest, ReadErrorsAreExact) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The reader checks shape only: empty criteria read as "ok" here, and the command refuses them
  // later. Unknown keys are ignored, an explicit null is a type error rather than a missing field,
  // and a short array is reported by its length before its elements are judged.
  const Case cases[] = {
      {R"({"title":"t","successCriteria":[],"planSteps":["a"],"other":1})", "ok"},
      {R"(["t",null,[],["a"]])", "ok"},
      {R"(["t",[],["a"]])", "invalid length 3, expected struct GoalCreateInput with 4 elements"},
      {R"({"successCriteria":[],"planSteps":[]})", "missing field `title`"},
      {R"({"title":"t","description":3,"successCriteria":[],"planSteps":[]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"title":"t","successCriteria":null,"planSteps":[]})", "invalid type: null, expected a sequence"},
      {R"({"title":"t","successCriteria":[1],"planSteps":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"title":"t","successCriteria":[]})", "missing field `planSteps`"},
      {R"(false)", "invalid type: boolean `false`, expected struct GoalCreateInput"},
  };
  for (const auto& c : cases) {
    auto read = orvane::goal::read_create_input(nlohmann::json::parse(c.input));
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.input;
  }
}

}  // namespace
