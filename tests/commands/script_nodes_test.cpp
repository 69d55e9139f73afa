// The user-node commands through the dispatcher on a real database: checks,
// saving and overwriting, and running rule nodes with what each run leaves.
#include <gtest/gtest.h>

#include "commands/user_node_test_support.hpp"
#include "scripts/content_hash.hpp"
#include "util/time.hpp"

namespace {

using orvane::ipc::Json;
using orvane::testing::UserNodeTest;

// Saves, validates and runs user nodes through the dispatcher, then reads user_nodes,
// node_lifecycle_events, script_audit, script_review_queue and audit_log to see what each command
// left behind. A saved node starts with both flags at 0, so a test that wants a run raises them
// first, through ready_direct or a plain UPDATE. A run, failed or not, then leaves an audit row, a
// review row and a higher counter, while a refusal ahead of the run leaves none of these.
class ScriptNodesTest : public UserNodeTest {};

// A save fails with the check's text; a validation answers the same check as
// problems the page shows at their lines.
TEST_F(ScriptNodesTest, ChecksRefuseBadManifestsInOrderAndWriteNothing) {
  // The error is compared as a prefix, so a row may stop after the fixed part where the parser's
  // own wording follows. Code and line of each problem are compared exactly.
  struct Case {
    std::string field;
    Json value;
    std::string kind;
    std::string error;
    Json problems;  // [code, line, subject]; a null subject is not compared
  };
  // Exactly 10485760 bytes, so big + "a" is the smallest source over the limit. The exact limit
  // itself is accepted in the next test.
  const std::string big(10 * 1024 * 1024, 'a');
  const Json manifest_problem = Json::array({Json::array({"manifest", nullptr, ""})});
  const Json no_rules = Json::array({Json::array({"no_rules", nullptr, ""})});
  // The default null subject skips the comparison for rows where the parser's wording is not
  // pinned. The line is still checked.
  const auto rule_document = [](int line, Json subject = nullptr) {
    return Json::array({Json::array({"rule_document", line, subject})});
  };
  const Case cases[] = {
      {"name", "   ", "dsl", "非法输入: name 不能为空", manifest_problem},
      {"id", "\u3000", "dsl", "非法输入: id 不能为空", manifest_problem},
      {"inputs_schema", Json::array(), "dsl", "非法输入: inputs_schema 必须是 JSON object", manifest_problem},
      {"outputs_schema", "{}", "dsl", "非法输入: outputs_schema 必须是 JSON object", manifest_problem},
      {"generated_by", " ", "dsl", "非法输入: generated_by 必须记 LLM 模型名 + 时间戳", manifest_problem},
      {"source", big + "a", "script", "非法输入: source 超过 10MB 硬上限", manifest_problem},
      {"source", "const x = 1;\nconst y = require('a'); fs.readFileSync(x);\nrequire(x);", "script",
       "安全沙箱违规: 脚本含禁用标识符: [\"require\", \"fs\"]",
       Json::array({Json::array({"denied_identifier", 2, "require"}), Json::array({"denied_identifier", 2, "fs"})})},
      {"source", "// process\nfunction compute() {}", "script", "安全沙箱违规: 脚本含禁用标识符: [\"process\"]",
       Json::array({Json::array({"denied_identifier", 1, "process"})})},
      {"source", "title = \"no rules\"", "dsl", "非法输入: DSL 至少要有一条规则", no_rules},
      {"source", "rules = []", "dsl", "非法输入: DSL 至少要有一条规则", no_rules},
      {"source", "rules = [", "dsl", "非法输入: DSL 解析失败: ", rule_document(1)},
      {"source", dsl("{ conditions = [] }") + "priority = 3000000000\n", "dsl", "非法输入: DSL 解析失败: ",
       rule_document(6, "invalid value: integer `3000000000`, expected i32")},
      {"source", dsl("{ conditions = [] }") + "priority = 1.5\n", "dsl", "非法输入: DSL 解析失败: ", rule_document(6)},
      {"source", "\n[[rules]]\nid = \"a\"\nname = \"b\"\nmatch_conditions = {}\n", "dsl",
       "非法输入: DSL 解析失败: missing field `action_payload` at line 2 column 1",
       rule_document(2, "missing field `action_payload`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The source fits the row's kind, so the field replaced next is what the check trips over and
    // not a leftover mismatch between kind and source.
    auto node = manifest("n1", c.kind, c.kind == "dsl" ? dsl("{ conditions = [] }") : "function compute(){}");
    node[c.field] = c.value;
    // With name and description both blank, the refusal must still be the one about name.
    if (c.field == "name") node["description"] = "";
    auto saved = error_of("save_user_node", {{"manifest", node}});
    EXPECT_TRUE(saved.starts_with(c.error)) << saved;
    // The validation command itself succeeds; the bad manifest shows as ok false inside its
    // answer, whereas the save above is rejected outright.
    auto validated = ok_of("validate_user_node", {{"manifest", node}});
    EXPECT_EQ(validated["ok"], false);
    EXPECT_EQ(validated["kind"], c.kind);
    // The sizes must agree before the loop indexes the answer, and a surplus problem would
    // otherwise go unnoticed.
    ASSERT_EQ(validated["problems"].size(), c.problems.size()) << validated.dump();
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      const auto& got = validated["problems"][i];
      EXPECT_EQ(got["code"], c.problems[i][0]);
      EXPECT_EQ(got["line"], c.problems[i][1]);
      if (!c.problems[i][2].is_null()) {
        EXPECT_EQ(got["subject"], c.problems[i][2]);
      }
    }
  }
  // Counted after the loop, so these zeros cover the save and the validation of each row together.
  // A check that ran after the insert or after the audit entry would show here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_nodes"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
}

TEST_F(ScriptNodesTest, TheDeniedScanKeepsToWholeWordsAndTheSizeLimitIsExact) {
  // The letters fs occur inside offset and my_fs, so a plain substring search would refuse this
  // source. The underscore has to count as part of a word for my_fs to pass.
  auto node = manifest("n1", "script", "var offset = 1, Functions = 2, my_fs = 3; function compute() { return 1; }");
  EXPECT_EQ(ok_of("validate_user_node", {{"manifest", node}}),
            (Json{{"ok", true}, {"kind", "script"}, {"warnings", Json::array()}}));
  std::string exact = "function compute(){}";
  // The function text is 20 bytes, so 10485740 spaces bring the source to exactly 10 MB. Together
  // with the refused row one byte longer, this fixes the limit as inclusive.
  exact += std::string(10 * 1024 * 1024 - exact.size(), ' ');
  node["source"] = exact;
  EXPECT_TRUE(call("validate_user_node", {{"manifest", node}}).ok);
}

TEST_F(ScriptNodesTest, ValidatingARuleNodeAnswersItsKindAndWritesNothing) {
  auto answer = call("validate_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  ASSERT_TRUE(answer.ok);
  // Comparing the dumped text pins the member order ok, kind, warnings, which a comparison of Json
  // values would not notice.
  EXPECT_EQ(answer.value.dump(), "{\"ok\":true,\"kind\":\"dsl\",\"warnings\":[]}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_nodes"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
}

TEST_F(ScriptNodesTest, ArgumentsAreReadStrictly) {
  auto node = manifest("n1", "dsl", dsl("{ conditions = [] }"));
  // In turn: no manifest, a flag that is text instead of a boolean, a manifest with nothing but
  // its id, a numeric node id, and a run without input.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"save_user_node", Json::object()},
           {"save_user_node", {{"manifest", node}, {"allowOverwrite", "yes"}}},
           {"validate_user_node", {{"manifest", Json{{"id", "x"}}}}},
           {"execute_user_node", {{"nodeId", 5}, {"input", Json::object()}}},
           {"execute_user_node", {{"nodeId", "n1"}}},
       }) {
    SCOPED_TRACE(command + " " + args.dump());
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_object()) << answer.value.dump();
  }
  auto bad_kind = node;
  bad_kind["kind"] = "python";
  EXPECT_FALSE(call("save_user_node", {{"manifest", bad_kind}}).ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_nodes"), "0");
}

TEST_F(ScriptNodesTest, SavingANewNodeStoresItUnconfirmedWithItsEvents) {
  ok_of("save_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  // The columns are joined without separators: 0, 0, experimental, ad-hoc, dsl. In SQL a NULL
  // operand makes the whole joined value NULL, so the match also shows that none of the five is
  // NULL.
  EXPECT_EQ(scalar("SELECT confirmed_by_user || enabled || maturity || scope || kind FROM user_nodes WHERE id = 'n1'"),
            "00experimentalad-hocdsl");
  // COALESCE is needed because one NULL would blank the whole joined text. The trailing NULLNULL
  // means that a first save records neither an earlier maturity nor metadata.
  EXPECT_EQ(scalar("SELECT event_type || '|' || reason || '|' || actor || '|' || COALESCE(from_maturity, 'NULL') || "
                   "COALESCE(metadata, 'NULL') FROM node_lifecycle_events WHERE node_id = 'n1'"),
            "created|user node saved|user|NULLNULL");
  // The stored time uses the numeric offset +00:00 and not Z. The parse after it catches text that
  // merely ends the right way.
  auto occurred = scalar("SELECT occurred_at FROM node_lifecycle_events");
  EXPECT_TRUE(occurred.ends_with("+00:00")) << occurred;
  EXPECT_TRUE(orvane::util::parse_rfc3339(occurred).has_value());
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'script_node_saved'"),
            "{\"created\":true,\"kind\":\"dsl\",\"node_id\":\"n1\"}");
}

TEST_F(ScriptNodesTest, OverwritingNeedsConsentAndClearsFlagsOnlyForMaterialChanges) {
  auto node = manifest("n1", "script", "function compute(ctx) { return 1; }");
  node["outputs_schema"] = Json{{"max", 1}};
  ready_direct(node);
  // An explicit null and an explicit false must be refused just like the omitted flag further
  // down, so a page that sends the member empty does not overwrite by accident.
  for (const Json& flag : {Json(nullptr), Json(false)}) {
    Json args = {{"manifest", node}, {"allowOverwrite", flag}};
    EXPECT_EQ(error_of("save_user_node", args), "节点 ID 已存在；如果你要覆盖保存，请显式确认");
  }
  EXPECT_EQ(error_of("save_user_node", {{"manifest", node}}), "节点 ID 已存在；如果你要覆盖保存，请显式确认");

  auto described = node;
  described["description"] = "新的说明";
  ok_of("save_user_node", {{"manifest", described}, {"allowOverwrite", true}});
  // A new description is not a material change, so both flags keep their 1 while the text is
  // replaced.
  EXPECT_EQ(scalar("SELECT confirmed_by_user || enabled || description FROM user_nodes"), "11新的说明");
  EXPECT_EQ(scalar("SELECT detail FROM audit_log ORDER BY rowid DESC LIMIT 1"),
            "{\"created\":false,\"kind\":\"script\",\"node_id\":\"n1\"}");
  // The overwrite was audited with created false but added no lifecycle event; the one counted
  // here was there before it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_lifecycle_events"), "1");

  struct Change {
    std::string field;
    Json value;
  };
  // The schema change from 1 to 1.0 is the subtle one: Json compares the two numbers as equal, so
  // a comparison by value would keep the flags. The save has to notice the difference in how they
  // are written.
  for (const auto& change : {Change{"source", "function compute(ctx) { return 2; }"},
                             Change{"outputs_schema", Json{{"max", 1.0}}}, Change{"kind", "dsl"}}) {
    SCOPED_TRACE(change.field);
    // Puts the base node back, since the previous round left its change stored. The flags are
    // raised afterwards because this restoring save may itself clear them.
    ok_of("save_user_node", {{"manifest", node}, {"allowOverwrite", true}});
    sql("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1");
    auto changed = node;
    changed[change.field] = change.value;
    // A new kind needs a source of that kind; the JavaScript text would fail the rule parser and
    // the save would never get as far as the flags.
    if (change.field == "kind") changed["source"] = dsl("{ conditions = [] }");
    ok_of("save_user_node", {{"manifest", changed}, {"allowOverwrite", true}});
    EXPECT_EQ(scalar("SELECT confirmed_by_user || enabled FROM user_nodes"), "00");
  }
}

TEST_F(ScriptNodesTest, OnlyConfirmedAndEnabledNodesRun) {
  ok_of("save_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  // Both flags are still 0 here and the answer speaks of confirmation, so that gate comes first.
  // Once the UPDATE sets it, the enabled flag is what stops the run.
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", Json::object()}}), "请先确认节点，再执行");
  sql("UPDATE user_nodes SET confirmed_by_user = 1");
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", Json::object()}}), "请先启用节点，再执行");
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "nope"}, {"input", Json::object()}}), "节点 nope 不存在");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM script_audit"), "0");
  EXPECT_EQ(scalar("SELECT execution_count FROM user_nodes"), "0");
}

TEST_F(ScriptNodesTest, ARuleNodeRunIsAuditedQueuedAndCounted) {
  // The rule has four conditions. The first input meets one of them, a, because an empty object
  // still exists; 5 is not above 100, and b and c are absent. That is too little for a match.
  ready_direct(manifest("n1", "dsl",
                        dsl("{ conditions = [ { field = \"payload.amount\", op = \"gt\", value = 100 }, "
                            "{ field = \"a\", op = \"exists\" }, { field = \"b\", op = \"exists\" }, "
                            "{ field = \"c\", op = \"exists\" } ] }")));
  Json input = {{"amount", 5}, {"z", 1}, {"a", Json::object()}};
  auto answer = run("n1", input);
  EXPECT_EQ(answer["output"], (Json{{"matched", false}, {"reason", "no_rule_matched"}, {"matches", Json::array()}}));
  EXPECT_EQ(answer["executor"], "dsl_rule_engine");
  EXPECT_EQ(answer["status"], "pending_review");
  std::string audit_id = answer["audit_id"], review_id = answer["review_id"];
  // The rule engine reports no fuel and no memory, hence the two zeros at the end, and a run
  // without a match still counts as a run without an error.
  EXPECT_EQ(scalar("SELECT node_id || '|' || routed_to || '|' || COALESCE(error, 'NULL') || '|' || fuel_used || "
                   "mem_peak_kb FROM script_audit WHERE id = '" + audit_id + "'"),
            "n1|review_queue|NULL|00");
  // The hash covers the dumped input, whose keys come out sorted, so callers that send the same
  // members in different orders get the same hash.
  EXPECT_EQ(scalar("SELECT input_hash FROM script_audit"), orvane::scripts::hash_str(input.dump()));
  EXPECT_EQ(scalar("SELECT status || '|' || audit_id || '|' || output_data FROM script_review_queue WHERE id = '" +
                   review_id + "'"),
            "pending|" + audit_id + "|{\"matched\":false,\"matches\":[],\"reason\":\"no_rule_matched\"}");
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'script_node_executed'"),
            "{\"audit_id\":\"" + audit_id + "\",\"executor\":\"dsl_rule_engine\",\"node_id\":\"n1\",\"review_id\":\"" +
                review_id + "\"}");
  EXPECT_EQ(scalar("SELECT execution_count FROM user_nodes"), "1");

  // Matching: the action payload of the best rule; the same input in another
  // key order hashes alike.
  input["amount"] = 500;
  input["a"] = 1;
  input["b"] = 2;
  // Now amount, a and b hold and c is still missing, so three of four conditions are enough for
  // the rule to apply. A match does not need all of them.
  answer = run("n1", Json::parse("{\"b\":2,\"a\":1,\"z\":1,\"amount\":500}"));
  EXPECT_EQ(answer["output"], (Json{{"hit", true}}));
  EXPECT_EQ(column("SELECT input_hash FROM script_audit ORDER BY rowid").back(), orvane::scripts::hash_str(input.dump()));
}

TEST_F(ScriptNodesTest, TheBestScoringRuleWinsWhateverItsPlace) {
  // With x alone in the input, the first rule meets one of two conditions and the second meets one
  // of one. The second wins although it stands later and the first carries a priority, so the
  // share of conditions met outranks both. Its unknown note key is tolerated, and the TOML date in
  // the payload comes back as text.
  ready_direct(manifest("n1", "dsl",
                        "[[rules]]\nid = \"half\"\nname = \"h\"\npriority = 1\n"
                        "match_conditions = { conditions = [ { field = \"x\", op = \"eq\", value = 1 }, "
                        "{ field = \"y\", op = \"exists\" } ] }\naction_payload = \"half\"\n"
                        "[[rules]]\nid = \"full\"\nname = \"f\"\nnote = \"ignored\"\n"
                        "match_conditions = { conditions = [ { field = \"x\", op = \"eq\", value = 1 } ] }\n"
                        "action_payload = { when = 1979-05-27T07:32:00Z, list = [1, 2.5] }\n"));
  EXPECT_EQ(run("n1", {{"x", 1}})["output"], (Json{{"list", Json::array({1, 2.5})}, {"when", "1979-05-27T07:32:00Z"}}));
}

TEST_F(ScriptNodesTest, FailedRunsLeaveTheirFailureEverywhere) {
  ready_direct(manifest("n1", "dsl", dsl("{ conditions = [ { field = \"x\", op = \"between\" } ] }")));
  // The wrapping {"k":""} takes 8 bytes, and 8 plus 10485760 minus 7 gives 10485761, one byte over
  // the limit.
  std::string input_text = "{\"k\":\"" + std::string(10 * 1024 * 1024 - 7, 'a') + "\"}";
  ASSERT_EQ(input_text.size(), 10u * 1024 * 1024 + 1);
  const std::string too_big = "非法输入: payload 超过 10MB 限额";
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", Json::parse(input_text)}}), too_big);
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", Json::object()}}),
            "规则引擎错误: 不支持的操作符: between");
  auto errors = column("SELECT error FROM script_audit ORDER BY rowid");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], too_big);
  // A failed run produces this object in place of an output. The same dumped text is hashed into
  // the audit row and queued for review, so the two records can be matched.
  Json failure = {{"error", too_big}, {"kind", "execution_failed"}};
  EXPECT_EQ(scalar("SELECT output_hash FROM script_audit ORDER BY rowid LIMIT 1"), orvane::scripts::hash_str(failure.dump()));
  EXPECT_EQ(scalar("SELECT output_data FROM script_review_queue ORDER BY rowid LIMIT 1"), failure.dump());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM script_review_queue WHERE status = 'pending'"), "2");
  // Failed runs raise the counter like successful ones, but no schema hash is remembered for them.
  EXPECT_EQ(scalar("SELECT execution_count || COALESCE(recent_schema_hashes, 'NULL') FROM user_nodes"), "2NULL");
  // The general log entry belongs to successful runs; the failures are found in script_audit
  // instead.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'script_node_executed'"), "0");
}

TEST_F(ScriptNodesTest, AnInputNestedTooDeeplyIsRefusedBeforeAnyWork) {
  ready_direct(manifest("n1", "dsl", dsl("{ conditions = [ { field = \"x\", op = \"exists\" } ] }")));
  // The empty array is already one level, so a thousand wrappings make 1001, the first depth that
  // is refused.
  Json deep = Json::array();
  for (int i = 0; i < 1000; ++i) deep = Json::array({deep});
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", deep}}),
            "非法输入: input 嵌套层级超过 1000");
  // Unlike the oversized payload, which is audited as a failed run, this input is turned away
  // before an audit row or a count exists.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM script_audit"), "0");
  EXPECT_EQ(scalar("SELECT execution_count FROM user_nodes"), "0");
}

}  // namespace
