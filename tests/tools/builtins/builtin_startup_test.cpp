// The built-in and goal tools as the real start-up registers them in a
// temporary data directory: the records the registry lists, the answers of
// the node, form and rule tools and of the goal tools on the real database,
// the phases' log events, and a registry whose storage refuses "ask_user".
#include <gtest/gtest.h>


#include "config/config_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "ipc/dispatch_harness.hpp"
#include "startup/setup_hook_support.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::tools::ToolResult;

// Log messages looked up word for word through with_message. The tests expect the success texts
// once and the failure texts not at all, so a changed wording must be changed here too.
constexpr std::string_view kBuiltinsRegistered = "内置工具已注册（list_nodes + create_rule + internet_search）";
constexpr std::string_view kBuiltinsFailed = "内置工具注册失败——chat 的 tool calling 将禁用";
constexpr std::string_view kGoalsRegistered = "Goal 工具已注册（goal_update_progress + goal_complete + goal_block）";
constexpr std::string_view kGoalsFailed = "Goal 工具注册失败——/goal 仍可创建目标，但 agent 无法自动更新状态";

// The "goal_" prefix decides which source tag the first test expects: a name with it must carry
// "orvane.goal", one without it "orvane.builtins".
const std::vector<std::string> kBuiltinNames = {"list_nodes",           "ask_user",      "create_rule", "internet_search",
                                                "goal_update_progress", "goal_complete", "goal_block"};

// SetUp() only chooses the folders, and each test calls start() itself, because a log capture or a
// prepared database must be in place before the hook runs. The other helpers need the harness and
// the registry that start() puts in place.
class BuiltinStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("builtin-startup");
    data_ = dir_ / "data";
  }
  // The harness goes before the folder, because the start-up ran with its data directory in there.
  void TearDown() override {
    harness_.reset();
    fs::remove_all(dir_);
  }

  // A failed ASSERT returns from start() alone, so registry_ is set only once the start-up has
  // handed over.
  void start() {
    harness_ = std::make_unique<orvane::testing::DispatchHarness>();
    // Must be set before the hook runs: the start-up opens the database of this folder, including
    // one a test has prepared there.
    harness_->shell.data_dir = data_;
    orvane::startup::testing::run_setup_hook_on(*harness_);
    ASSERT_TRUE(orvane::startup::testing::handed_over(*harness_)) << "start-up never handed over";
    registry_ = harness_->state.get<orvane::tools::registry::ToolRegistry>();
    ASSERT_TRUE(registry_);
  }

  // Drives the task to its result on the harness's own runtime, so it can be used only after
  // start().
  template <typename T>
  T run(orvane::runtime::Task<T> task) {
    return orvane::storage::testing::run_task(harness_->runtime(), std::move(task));
  }

  // Keyed by name, so a test can look up a tool whatever order the registry lists them in. A
  // failed listing is recorded as a test failure and gives an empty map.
  std::map<std::string, orvane::tools::RegisteredTool> listed() {
    auto tools = run(registry_->list());
    EXPECT_TRUE(tools);
    std::map<std::string, orvane::tools::RegisteredTool> out;
    if (tools)
      for (auto& tool : *tools) out.emplace(tool.name, tool);
    return out;
  }

  // The tool's output, or its error text in {"error": ...}.
  json execute(const std::string& name, json args = json::object()) {
    // There are two levels of failure: the registry may fail to run the tool, which no test here
    // expects, or the tool may run and refuse, which comes back as a result with success false.
    auto result = run(registry_->execute(name, "call-1", std::move(args)));
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().display());
    // A JSON null equals none of the objects the tests compare with, so the comparison fails too.
    if (!result) return nullptr;
    if (!result->success) return {{"error", result->error.value_or("")}};
    return result->output;
  }

  // Creates the goal through the command, not through a tool. Its three plan steps make 0, 1 and 2
  // the step indexes that the goal tools accept.
  json create_goal(const std::string& title) {
    auto answer = harness_->call(
        "goal_create", {{"input",
                         {{"title", title}, {"successCriteria", {"done"}}, {"planSteps", {"a", "b", "c"}}}}});
    EXPECT_TRUE(answer && answer->ok);
    // Going through the text gives a plain nlohmann::json, whatever JSON type the answer holds.
    return answer ? json::parse(answer->value.dump()) : json();
  }

  // As a member it is set while the fixture is constructed, before SetUp() and so before any
  // start-up reads the environment.
  orvane::testing::ScopedEnv github_{"ORVANE_GITHUB_API_URL",
                                                            orvane::testing::kClosedGithubApi};
  fs::path dir_, data_;
  std::unique_ptr<orvane::testing::DispatchHarness> harness_;
  // Null until start() takes it from the harness state.
  std::shared_ptr<orvane::tools::registry::ToolRegistry> registry_;
};

TEST_F(BuiltinStartupTest, StartUpRegistersTheSevenToolsWithTheirRecords) {
  // Capturing has to begin before start(), or the phases' events would already be gone.
  auto logs = orvane::testing::capture_logs();
  start();
  auto tools = listed();
  for (const auto& name : kBuiltinNames) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tools.contains(name));
    const auto& tool = tools.at(name);
    EXPECT_EQ(tool.source_tag(), name.starts_with("goal_") ? "orvane.goal" : "orvane.builtins");
    EXPECT_EQ(tool.requires_approval, name == "create_rule");
    EXPECT_EQ(tool.category, orvane::tools::capability::ToolCapabilityCategoryV1::Builtin);
    EXPECT_EQ(tool.parameters["type"], "object");
    EXPECT_EQ(tool.parameters["additionalProperties"], false);
  }
  // A form must have at least one field and has no upper limit on fields, while one field offers
  // at most three options.
  const auto& ask = tools.at("ask_user").parameters;
  EXPECT_EQ(ask["required"], json({"title", "fields"}));
  EXPECT_EQ(ask["properties"]["fields"]["minItems"], 1);
  EXPECT_FALSE(ask["properties"]["fields"].contains("maxItems"));
  EXPECT_EQ(ask["properties"]["fields"]["items"]["properties"]["options"]["maxItems"], 3);
  EXPECT_EQ(tools.at("create_rule").description, "为指定工作流节点起草一条规则（草案只随本次回答返回，不会保存）");
  // No argument is required, because without a goal_id the tool falls back to the active goal.
  EXPECT_EQ(tools.at("goal_complete").parameters["required"], json::array());
  // Compared as dumped text, so the expected string has its keys in alphabetical order and breaks
  // on any change to a description or a bound.
  EXPECT_EQ(tools.at("internet_search").parameters.dump(),
            R"({"additionalProperties":false,"properties":{"max_results":{"description":"返回结果数量，默认 5，最多 10",)"
            R"("maximum":10,"minimum":1,"type":"integer"},"query":{"description":"要搜索的关键词。不要包含用户上传附件)"
            R"(里的敏感原文","type":"string"}},"required":["query"],"type":"object"})");

  auto registered = logs->with_message(kBuiltinsRegistered);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].level, orvane::logging::Level::Info);
  // Only a lower bound, so the count may grow without breaking the test.
  EXPECT_GE(std::stoi(registered[0].text("tool_count")), 4);
  ASSERT_EQ(logs->with_message(kGoalsRegistered).size(), 1u);
  EXPECT_TRUE(logs->with_message(kBuiltinsFailed).empty());
  EXPECT_TRUE(logs->with_message(kGoalsFailed).empty());
}

TEST_F(BuiltinStartupTest, NodeFormAndRuleToolsAnswerAsTheAgentSeesThem) {
  start();
  // The unknown argument "x" is ignored, not refused.
  EXPECT_EQ(execute("list_nodes", {{"x", 1}}),
            json::parse(R"({"count":10,"nodes":["document_ingest","document_to_markdown","record_classify",)"
                        R"("record_review","record_export","table_extract","analysis_summary","analysis_trends",)"
                        R"("workflow_router","approval_ingest"]})"));
  // The form has no title and an empty field list, both against the tool's own schema, yet it
  // comes back unchanged: the schema's limits are not applied when the tool is executed this way.
  const json form = {{"fields", json::array()}, {"extra", true}};
  EXPECT_EQ(execute("ask_user", form), form);

  // The ten names of list_nodes in the same order, but with a space after each comma, as the error
  // text prints them.
  const std::string catalogue =
      R"(["document_ingest", "document_to_markdown", "record_classify", "record_review", "record_export", )"
      R"("table_extract", "analysis_summary", "analysis_trends", "workflow_router", "approval_ingest"])";
  struct Case {
    json args;
    std::string error;
  };
  // A node_id that is not a string counts as missing. A string is matched exactly, without
  // trimming or case folding, and quoted as given: the leading space of " table_extract" gives the
  // two spaces in the third text.
  const std::vector<Case> refused = {
      {{{"node_id", 5}, {"description", "d"}}, "内部错误: create_rule 缺少 node_id 字段"},
      {{{"description", "d"}}, "内部错误: create_rule 缺少 node_id 字段"},
      {{{"node_id", " table_extract"}}, "内部错误: 未知节点  table_extract——必须是 " + catalogue + " 之一"},
      {{{"node_id", "TABLE_EXTRACT"}}, "内部错误: 未知节点 TABLE_EXTRACT——必须是 " + catalogue + " 之一"},
  };
  for (const auto& c : refused) EXPECT_EQ(execute("create_rule", c.args), json({{"error", c.error}})) << c.args;

  // A missing description does not stop a draft, and the arguments come back whole under
  // rule_draft, including the unknown "extra".
  const json draft = {{"node_id", "table_extract"}, {"extra", {1, 2}}};
  EXPECT_EQ(execute("create_rule", draft), json({{"node_id", "table_extract"},
                                                 {"note", "规则草案只在本次回答中返回，未保存，也未进入审核队列"},
                                                 {"rule_draft", draft},
                                                 {"status", "draft_not_saved"}}));
}

TEST_F(BuiltinStartupTest, TheSearchReadsTheSettingsAtEachCall) {
  start();
  // The fake cloud runs on the harness's executor, so it can exist only after start(), and its
  // address can reach the tool only through a later settings update.
  orvane::fakes::FakeCloud cloud(harness_->runtime().executor());
  // One answer is set for two searches; the fake gives it again for the second.
  cloud.on_search(orvane::fakes::FakeCloud::search_results(json::array()));
  auto config = harness_->state.get<orvane::config::ConfigService>();
  ASSERT_TRUE(config);
  // A cloud address and then a sign-in, both after start-up.
  auto settings = config->get();
  settings.orvane_proxy_url = cloud.base_url();
  ASSERT_TRUE(run(config->update(settings)));
  // The Markdown is a string, while a refusal would come back from execute() as an object.
  EXPECT_TRUE(execute("internet_search", {{"query", "q"}}).is_string());
  // Read again before the second change, so that the token is added to the settings that already
  // hold the cloud address.
  settings = config->get();
  settings.device_token = "token-after-start";
  ASSERT_TRUE(run(config->update(settings)));
  EXPECT_TRUE(execute("internet_search", {{"query", "q"}}).is_string());
  auto calls = cloud.search_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].authorization);
  EXPECT_EQ(calls[1].authorization, "Bearer token-after-start");
}

TEST_F(BuiltinStartupTest, GoalToolsActOnTheNamedOrTheActiveGoal) {
  start();
  EXPECT_EQ(execute("goal_complete"), json({{"error", "非法输入: 当前没有进行中的 Goal"}}));
  EXPECT_EQ(execute("goal_update_progress", {{"current_step_index", "x"}}),
            json({{"error", "非法输入: 当前没有进行中的 Goal"}}))
      << "the goal is looked up first";
  auto goal = create_goal("g");
  const std::string id = goal["id"];

  // Only a JSON integer passes: 2.0 is refused although it is a whole number, and null here stands
  // for leaving the argument out. The blank goal_id counts as absent, so the active goal is found
  // and the index is what fails.
  for (const json& index : {json(2.0), json("2"), json(nullptr)}) {
    json args = {{"goal_id", "   "}};
    if (!index.is_null()) args["current_step_index"] = index;
    EXPECT_EQ(execute("goal_update_progress", args), json({{"error", "非法输入: current_step_index 必须是整数"}}))
        << index;
  }
  EXPECT_EQ(execute("goal_update_progress", {{"current_step_index", -1}}),
            json({{"error", "非法输入: current_step_index 不能小于 0"}}));
  // With three steps the last valid index is 2, so 3 is the first one refused.
  EXPECT_EQ(execute("goal_update_progress", {{"current_step_index", 3}}),
            json({{"error", "非法输入: current_step_index 不能超过计划步骤范围"}}));
  auto moved = execute("goal_update_progress", {{"goal_id", "   "}, {"current_step_index", 2}});
  EXPECT_EQ(moved["id"], id);
  EXPECT_EQ(moved["currentStepIndex"], 2);
  EXPECT_EQ(moved["status"], "active");

  EXPECT_EQ(execute("goal_block", {{"reason", "  "}}), json({{"error", "非法输入: reason 不能为空"}}));
  EXPECT_EQ(execute("goal_block", {{"goal_id", "nope"}, {"reason", "r"}}), json({{"error", "非法输入: Goal 不存在"}}));
  // The reason is stored trimmed, "  x  " becoming "x", and without a goal_id the active goal is
  // the one blocked.
  auto blocked = execute("goal_block", {{"reason", "  x  "}});
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["blockedReason"], "x");
  // Naming the goal finds it even when it is blocked, but progress moves only on an active one.
  EXPECT_EQ(execute("goal_update_progress", {{"goal_id", id}, {"current_step_index", 0}}),
            json({{"error", "非法输入: 只能更新进行中 Goal 的进度"}}));

  // The goal is no longer active, so it has to be named; spaces around the id are trimmed.
  // Completing works from the blocked state and clears the blocked reason.
  auto completed = execute("goal_complete", {{"goal_id", " " + id + " "}});
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_TRUE(completed["blockedReason"].is_null());
  EXPECT_TRUE(completed["completedAt"].is_string());
  // Blocking a completed goal is allowed and clears its completion time, so the two states do not
  // leave traces of each other.
  auto reblocked = execute("goal_block", {{"goal_id", id}, {"reason", "again"}});
  EXPECT_EQ(reblocked["status"], "blocked");
  EXPECT_TRUE(reblocked["completedAt"].is_null());
  // Pins the number of fields in the answer, so adding or dropping one shows up here.
  EXPECT_EQ(reblocked.size(), 11u);
}

// Start-up registers its tools before it writes their snapshots: a capability
// store that refuses one row no longer cuts the built-in phase short; the
// restore reports the refused write and the tools stay registered.
TEST_F(BuiltinStartupTest, ARefusedSnapshotWriteLeavesTheStartUpToolsRegistered) {
  {
    // The database exists with its tables; its capability store then refuses "ask_user".
    orvane::runtime::Runtime rt(1);
    // This runs before start(), when there is no harness yet, so it needs a runtime of its own.
    auto engine = orvane::storage::testing::run_task(rt, orvane::storage::StorageEngine::init(data_));
    ASSERT_TRUE(engine) << engine.error().display();
    // The arrow reaches the shared_ptr inside the result, so this releases the engine. It happens
    // before its runtime shuts down and before the SQL below and start() open the same file.
    engine->reset();
    rt.shutdown();
  }
  // The trigger needs its table, hence the earlier init. It is stored in the database file, so it
  // is still in force when start() opens it, and it aborts only the insert of the "ask_user" row.
  orvane::storage::testing::exec(data_ / "orvane.db",
                                 "CREATE TRIGGER refuse_ask_user BEFORE INSERT ON tool_capability_snapshots "
                                 "WHEN NEW.capability_id = 'ask_user' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto logs = orvane::testing::capture_logs();
  start();
  auto tools = listed();
  for (const char* name : {"ask_user", "list_nodes", "create_rule", "internet_search", "goal_update_progress",
                           "goal_complete", "goal_block"})
    EXPECT_TRUE(tools.contains(name)) << name;
  EXPECT_TRUE(logs->with_message(kBuiltinsFailed).empty());
  EXPECT_EQ(logs->with_message(kBuiltinsRegistered).size(), 1u);
  EXPECT_EQ(logs->with_message("工具能力快照恢复失败，继续使用本次运行时注册").size(), 1u);
}

}  // namespace
