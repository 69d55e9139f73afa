// The lifecycle commands and execution tracking through the dispatcher on a
// real database: confirmation and enabling, promotion offers and decisions,
// demotion, breaking and deprecation, and the shape history of runs.
#include <gtest/gtest.h>

#include <variant>

#include "commands/user_node_test_support.hpp"
#include "registry/execution_tracker.hpp"
#include "registry/schema_hasher.hpp"
#include "util/time.hpp"

namespace {

using orvane::ipc::Json;
using orvane::registry::maturity_promoter::OfferUpgrade;
using orvane::registry::maturity_promoter::PromotionOffer;
using orvane::testing::UserNodeTest;

// Drives the lifecycle commands and then reads back user_nodes, node_lifecycle_events and
// audit_log as text. Outcomes reach the promotion rules in two ways: run() executes a node with an
// input, while record() hands an outcome straight to the execution tracker, so the rules can be
// tried without a runnable script. Where a command cannot produce the state a test needs, raw SQL
// sets it between steps. The queries on user_nodes have no WHERE clause, so a test must keep to a
// single node.
class MaturityTest : public UserNodeTest {
 protected:
  // A script node returning {"v": ctx.input.v}, so the input decides the shape;
  // it throws when the input says "fail".
  void shaped_node(const std::string& id) {
    // The thrown text comes back inside the command's error, and RunsKeepTheLastFiveShapes matches
    // it as "QuickJS 错误: boom".
    ready(manifest(id, "script", "function compute(ctx) { if (ctx.input.fail) throw 'boom'; return { v: ctx.input.v }; }"));
  }
  // Runs the tracker's task on the harness runtime and returns its verdict. A tracker error is
  // reported as a non-fatal failure and turned into NoOffer, since a function that returns a value
  // cannot use ASSERT; a test expecting NoOffer therefore still fails on such an error.
  PromotionOffer record(const std::string& id, std::optional<Json> output, bool succeeded) {
    auto offer = orvane::storage::testing::run_task(
        harness.runtime(), orvane::registry::execution_tracker::record_execution(*engine, id, std::move(output), succeeded));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(offer.has_value()) << offer.error().display();
    return offer ? *offer : PromotionOffer{orvane::registry::maturity_promoter::NoOffer{}};
  }
  // Joins the details in insertion order without a separator, so two rows read as "{...}{...}" and
  // no rows as an empty string. The action is spliced into the SQL and must not contain a quote.
  std::string audit_details(const std::string& action) {
    std::string out;
    for (const auto& d : column("SELECT detail FROM audit_log WHERE action = '" + action + "' ORDER BY rowid")) out += d;
    return out;
  }
};

TEST_F(MaturityTest, ConfirmAndEnable) {
  ok_of("save_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  // Enabling needs a prior confirmation; the refusal leaves enabled at 0.
  EXPECT_EQ(error_of("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", true}}), "请先确认节点，再启用");
  EXPECT_EQ(scalar("SELECT enabled FROM user_nodes"), "0");
  // Disabling has no such condition: it succeeds on an unconfirmed node that is already off, and
  // is still audited.
  ok_of("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", false}});
  EXPECT_EQ(audit_details("script_node_disabled"), "{\"enabled\":false,\"node_id\":\"n1\"}");
  ok_of("confirm_user_node", {{"nodeId", "n1"}});
  // A repeated confirmation is accepted and audited again, hence the two objects expected below.
  ok_of("confirm_user_node", {{"nodeId", "n1"}});
  EXPECT_EQ(audit_details("script_node_confirmed"), "{\"node_id\":\"n1\"}{\"node_id\":\"n1\"}");
  ok_of("set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", true}});
  // In SQL || joins text, so "11" means confirmed 1 followed by enabled 1.
  EXPECT_EQ(scalar("SELECT confirmed_by_user || enabled FROM user_nodes"), "11");
  EXPECT_EQ(audit_details("script_node_enabled"), "{\"enabled\":true,\"node_id\":\"n1\"}");
  // Ids are not trimmed: " n1" is a different, unknown id, which is why the message has two
  // spaces. Both commands get the same arguments, and confirm_user_node tolerates the extra
  // "enabled".
  for (const char* command : {"confirm_user_node", "set_user_node_enabled"})
    EXPECT_EQ(error_of(command, {{"nodeId", " n1"}, {"enabled", false}}), "节点  n1 不存在");
  // The one event comes from the save; confirming, enabling and disabling go to the audit log
  // only.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_lifecycle_events"), "1");
}

// Each decision updates the decision, the counter and the time on the node's row, but the maturity
// stays where it was, even after "accepted".
TEST_F(MaturityTest, DecisionsAreRecordedNeverApplied) {
  ok_of("save_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  // The node has not run and was offered nothing, yet a decision on it is taken.
  ok_of("handle_promotion_decision", {{"nodeId", "n1"}, {"decision", "blocked"}});
  EXPECT_EQ(scalar("SELECT promotion_decision || promotion_offered_count || maturity FROM user_nodes"),
            "blocked1experimental");
  // The audit detail spells the decision "Blocked", while the command takes and the column stores
  // "blocked".
  EXPECT_EQ(audit_details("maturity_promotion_blocked"), "{\"decision\":\"Blocked\",\"node_id\":\"n1\"}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_lifecycle_events"), "1");
  // The cooldown tested further down is steered through this column, so its text has to parse as a
  // time.
  EXPECT_TRUE(orvane::util::parse_rfc3339(scalar("SELECT last_promotion_offered_at FROM user_nodes")).has_value());

  // "pending" is the decision audited as an offer: the action is maturity_promotion_offered, not
  // one named after the decision.
  ok_of("handle_promotion_decision", {{"nodeId", "n1"}, {"decision", "pending"}});
  EXPECT_EQ(audit_details("maturity_promotion_offered"), "{\"decision\":\"Pending\",\"node_id\":\"n1\"}");
  ok_of("handle_promotion_decision", {{"nodeId", "n1"}, {"decision", "accepted"}});
  // Blocked, pending and accepted each raised the counter, giving 3.
  EXPECT_EQ(scalar("SELECT maturity || promotion_offered_count FROM user_nodes"), "experimental3");
  // An accepted offer adds a "promoted" event with both maturities NULL, as nothing moved.
  // COALESCE is needed because joining NULL with || would make the whole text NULL.
  EXPECT_EQ(scalar("SELECT event_type || reason || COALESCE(from_maturity, 'NULL') || COALESCE(to_maturity, 'NULL') "
                   "FROM node_lifecycle_events ORDER BY rowid DESC LIMIT 1"),
            "promoteduser-accepted promotion offerNULLNULL");

  // Texts outside the enumerations are refused before anything runs.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"handle_promotion_decision", {{"nodeId", "n1"}, {"decision", "Accepted"}}},
           {"demote_node", {{"nodeId", "n1"}, {"targetMaturity", "BETA"}, {"reason", "r"}}},
           {"demote_node", {{"nodeId", "n1"}, {"targetMaturity", "beta"}}},
           {"set_user_node_enabled", {{"nodeId", "n1"}, {"enabled", 1}}},
       }) {
    // The cases are a wrongly capitalised decision, a wrongly capitalised maturity, a missing
    // reason and a number in place of a boolean.
    SCOPED_TRACE(args.dump());
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok);
    // Refused arguments answer with an object, unlike the plain texts that error_of compares for
    // errors such as an unknown node.
    EXPECT_TRUE(answer.value.is_object());
  }
  EXPECT_EQ(scalar("SELECT promotion_offered_count || maturity FROM user_nodes"), "3experimental");
  // The three rows are the blocked, pending and accepted decisions above; the refused calls added
  // none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'maturity%' OR action = 'node_demoted'"), "3");
}

TEST_F(MaturityTest, DemotionBreakingAndDeprecation) {
  ok_of("save_user_node", {{"manifest", manifest("n1", "dsl", dsl("{ conditions = [] }"))}});
  // The target may lie above the current maturity: asking for production gets as far as the scope
  // rule, which refuses it for an ad-hoc node.
  auto refused = error_of("demote_node", {{"nodeId", "n1"}, {"targetMaturity", "production"}, {"reason", "r"}});
  EXPECT_NE(refused.find("production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）"), std::string::npos)
      << refused;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_lifecycle_events"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'node_demoted'"), "0");

  // Set by SQL because accepting an offer leaves the maturity unchanged.
  sql("UPDATE user_nodes SET maturity = 'beta'");
  ok_of("demote_node", {{"nodeId", "n1"}, {"targetMaturity", "experimental"}, {"reason", "出错太多"}});
  EXPECT_EQ(scalar("SELECT maturity FROM user_nodes"), "experimental");
  EXPECT_EQ(scalar("SELECT from_maturity || '>' || to_maturity || '|' || reason FROM node_lifecycle_events WHERE "
                   "event_type = 'demoted'"),
            "beta>experimental|出错太多");
  // Details are compared as text, so the alphabetical key order is part of the expectation.
  EXPECT_EQ(audit_details("node_demoted"),
            "{\"from\":\"beta\",\"node_id\":\"n1\",\"reason\":\"出错太多\",\"to\":\"experimental\"}");

  ok_of("mark_node_broken", {{"nodeId", "n1"}, {"reason", "坏了"}});
  // Reads as compliance "invalid", enabled 0 and maturity "experimental": breaking a node does not
  // demote it.
  EXPECT_EQ(scalar("SELECT compliance_status || enabled || maturity FROM user_nodes"), "invalid0experimental");
  EXPECT_EQ(audit_details("node_broken"), "{\"node_id\":\"n1\",\"reason\":\"坏了\"}");

  ok_of("deprecate_node", {{"nodeId", "n1"}});
  auto first = scalar("SELECT deprecated_at FROM user_nodes");
  ok_of("deprecate_node", {{"nodeId", "n1"}});
  // A second deprecation is accepted and logs a second event. Both rows hold the same reason, so
  // it does not matter which one the bare column is taken from.
  EXPECT_EQ(scalar("SELECT COUNT(*) || reason FROM node_lifecycle_events WHERE event_type = 'deprecated'"),
            "2user-deprecated");
  auto second = scalar("SELECT deprecated_at FROM user_nodes");
  // Equality is allowed because both calls may fall on the same clock reading.
  EXPECT_GE(*orvane::util::parse_rfc3339(second), *orvane::util::parse_rfc3339(first));
  // The newest audit row must carry the time now stored on the node, so a repeat updates both
  // together.
  EXPECT_EQ(column("SELECT detail FROM audit_log WHERE action = 'node_deprecated' ORDER BY rowid").back(),
            "{\"deprecated_at\":\"" + second + "\",\"node_id\":\"n1\"}");

  // An unknown node is not found, and nothing is written for it.
  const auto events = scalar("SELECT COUNT(*) FROM node_lifecycle_events");
  // Counts are taken just before the refused calls, so the writes made earlier in the test do not
  // matter.
  const auto audited = scalar("SELECT COUNT(*) FROM audit_log");
  EXPECT_EQ(error_of("mark_node_broken", {{"nodeId", "nope"}, {"reason", "r"}}), "节点 nope 不存在");
  EXPECT_EQ(error_of("deprecate_node", {{"nodeId", "nope"}}), "节点 nope 不存在");
  EXPECT_EQ(error_of("demote_node", {{"nodeId", "nope"}, {"targetMaturity", "experimental"}, {"reason", "r"}}),
            "节点 nope 不存在");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_lifecycle_events"), events);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), audited);
}

// The history is a window of five hashes with the newest at the end; a sixth pushes out the
// oldest.
TEST_F(MaturityTest, RunsKeepTheLastFiveShapes) {
  shaped_node("n1");
  for (int i = 0; i < 6; ++i) run("n1", {{"v", i}});
  // Hashed from the value 1 yet expected for the runs with 0 to 5, since the hash follows types
  // and not values.
  auto int_hash = orvane::registry::schema_hasher::compute_schema_hash(Json{{"v", 1}});
  EXPECT_EQ(scalar("SELECT recent_schema_hashes FROM user_nodes"), Json(std::vector<std::string>(5, int_hash)).dump());
  run("n1", {{"v", "text"}});
  auto text_hash = orvane::registry::schema_hasher::compute_schema_hash(Json{{"v", "x"}});
  // The seventh run drops one integer hash from the front and appends the text hash: four plus
  // one.
  EXPECT_EQ(scalar("SELECT recent_schema_hashes FROM user_nodes"),
            Json(std::vector<std::string>{int_hash, int_hash, int_hash, int_hash, text_hash}).dump());
  EXPECT_EQ(scalar("SELECT last_output_schema_hash || execution_count FROM user_nodes"), text_hash + "7");
  // A failed run only counts.
  auto before = scalar("SELECT recent_schema_hashes FROM user_nodes");
  EXPECT_EQ(error_of("execute_user_node", {{"nodeId", "n1"}, {"input", {{"fail", true}}}}), "QuickJS 错误: boom");
  EXPECT_EQ(scalar("SELECT execution_count FROM user_nodes"), "8");
  // The failure raised the counter from 7 to 8 but left both the window and the last hash as they
  // were.
  EXPECT_EQ(scalar("SELECT recent_schema_hashes || last_output_schema_hash FROM user_nodes"), before + text_hash);

  using orvane::registry::schema_hasher::compute_schema_hash;
  EXPECT_EQ(compute_schema_hash(Json{{"a", 1}}), compute_schema_hash(Json{{"a", 2}}));
  // An integer and a fraction are different shapes, so a node that switches between 1 and 1.5
  // changes its hash.
  EXPECT_NE(compute_schema_hash(Json{{"a", 1}}), compute_schema_hash(Json{{"a", 1.5}}));
  // The second element and its different type do not alter the hash of this array.
  EXPECT_EQ(compute_schema_hash(Json::parse("[1,\"x\"]")), compute_schema_hash(Json::parse("[2]")));
  // Neither the order of keys nor true against false changes the shape.
  EXPECT_EQ(compute_schema_hash(Json::parse("{\"b\":true,\"a\":null}")),
            compute_schema_hash(Json::parse("{\"a\":null,\"b\":false}")));
}

TEST_F(MaturityTest, OffersFollowScopeThresholdStabilityAndCooldown) {
  ok_of("save_user_node", {{"manifest", manifest("lc", "dsl", dsl("{ conditions = [] }"))}});
  // The last case below shows that the ad-hoc scope earns no offer, so the node is moved to one
  // that can.
  sql("UPDATE user_nodes SET scope = 'library-candidate'");
  Json out = {{"a", 1}};
  EXPECT_TRUE(std::holds_alternative<orvane::registry::maturity_promoter::NoOffer>(record("lc", out, true)));
  EXPECT_TRUE(std::holds_alternative<orvane::registry::maturity_promoter::NoOffer>(record("lc", out, true)));
  // The third run of the same shape reaches the threshold: 3 runs, stability 1.0.
  auto offer = record("lc", out, true);
  ASSERT_TRUE(std::holds_alternative<OfferUpgrade>(offer));
  EXPECT_EQ(std::get<OfferUpgrade>(offer).frequency_count, 3u);
  EXPECT_FLOAT_EQ(std::get<OfferUpgrade>(offer).stability_score, 1.0f);
  EXPECT_EQ(std::get<OfferUpgrade>(offer).node_id, "lc");
  // Offers are not stored.
  EXPECT_EQ(scalar("SELECT promotion_offered_count || COALESCE(promotion_decision, 'NULL') FROM user_nodes"), "0NULL");

  // The setup is applied before one more recorded run, and offered is that run's expected verdict.
  // Setups build on each other, so the order of the cases matters.
  struct Case {
    std::string setup;
    bool offered;
  };
  // The two times bracket the cooldown after a declined offer: one hour still holds the next offer
  // back, 25 hours no longer does.
  auto hour_ago = orvane::util::to_rfc3339_offset(std::chrono::system_clock::now() - std::chrono::hours(1));
  auto day_ago = orvane::util::to_rfc3339_offset(std::chrono::system_clock::now() - std::chrono::hours(25));
  // The cases are runs 4 to 14. Run 4 misses a threshold of 5; runs 5 and 6 are offered with " 5"
  // and "five" stored; run 7 is refused under "0". The fifth case deletes the setting, so from
  // there the decision, maturity, scope and recurrence decide.
  const Case cases[] = {
      // The fourth run: "5" asks for five runs.
      {"INSERT INTO budget_settings (setting_key, setting_value) VALUES ('MATURITY_PROMOTION_MIN_RUNS_LC', '5')",
       false},
      {"UPDATE budget_settings SET setting_value = ' 5'", true},
      {"UPDATE budget_settings SET setting_value = 'five'", true},
      {"UPDATE budget_settings SET setting_value = '0'", false},
      {"DELETE FROM budget_settings; UPDATE user_nodes SET promotion_decision = 'declined', last_promotion_offered_at "
       "= '" + hour_ago + "'",
       false},
      {"UPDATE user_nodes SET last_promotion_offered_at = '" + day_ago + "'", true},
      {"UPDATE user_nodes SET promotion_decision = 'blocked'", false},
      {"UPDATE user_nodes SET promotion_decision = NULL, maturity = 'beta'", false},
      {"UPDATE user_nodes SET maturity = 'experimental', scope = 'recurring-rare'", false},
      {"UPDATE user_nodes SET recurrence = 'yearly'", true},
      {"UPDATE user_nodes SET scope = 'ad-hoc'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    sql(c.setup);
    // NoOffer and Blocked both count as not offered here; the check after the loop tells Blocked
    // apart.
    EXPECT_EQ(std::holds_alternative<OfferUpgrade>(record("lc", out, true)), c.offered);
  }
  sql("UPDATE user_nodes SET promotion_decision = 'blocked', scope = 'library-candidate'");
  EXPECT_TRUE(std::holds_alternative<orvane::registry::maturity_promoter::Blocked>(record("lc", out, true)));
}

TEST_F(MaturityTest, ARunThatEarnsAnOfferAnnouncesItUntilTheUserAnswers) {
  ready(manifest("lc", "script", "function compute(ctx) { return { v: ctx.input.v }; }"));
  sql("UPDATE user_nodes SET scope = 'library-candidate'");
  // Copies the matching events while holding the shell's mutex, so the checks work on a snapshot.
  // Each call scans the whole event list, so the sizes are totals since the start of the test.
  auto offers = [&] {
    std::vector<orvane::ipc::Json> out;
    std::lock_guard lock(harness.shell.mutex);
    for (const auto& [event, payload] : harness.shell.events)
      if (event == "maturity-promotion-offered") out.push_back(Json::parse(payload.dump()));
    return out;
  };
  // The values differ from run to run but the shape does not, so stability stays at 1.0.
  run("lc", {{"v", 1}});
  run("lc", {{"v", 2}});
  EXPECT_TRUE(offers().empty());
  run("lc", {{"v", 3}});
  // Asserted because the next check indexes the first offer.
  ASSERT_EQ(offers().size(), 1u);
  EXPECT_EQ(offers()[0], Json::parse(R"({"nodeId":"lc","nodeName":"node lc","from":"experimental","to":"beta",
      "scope":"library-candidate","recurrence":null,"stabilityScore":1.0,"frequencyCount":3})"));
  // Not stored, so the next run offers again; a recorded answer starts the cooldown.
  run("lc", {{"v", 4}});
  EXPECT_EQ(offers().size(), 2u);
  // The decline stamps the offer time, so run 5 falls inside the cooldown and the total stays at
  // 2.
  ok_of("handle_promotion_decision", {{"nodeId", "lc"}, {"decision", "declined"}});
  run("lc", {{"v", 5}});
  EXPECT_EQ(offers().size(), 2u);
  // A failed run never offers.
  sql("UPDATE user_nodes SET last_promotion_offered_at = NULL, promotion_decision = NULL");
  // With the decision and its time cleared, only the failure can hold the offer back. Reading
  // ctx.input.v from a null input throws.
  error_of("execute_user_node", {{"nodeId", "lc"}, {"input", nullptr}});
  EXPECT_EQ(offers().size(), 2u);
}

TEST_F(MaturityTest, AFailedRunBreaksTheStabilityWindow) {
  ok_of("save_user_node", {{"manifest", manifest("lc", "dsl", dsl("{ conditions = [] }"))}});
  sql("UPDATE user_nodes SET scope = 'library-candidate'");
  Json out = {{"a", 1}};
  record("lc", out, true);
  record("lc", std::nullopt, false);
  // Three runs are counted but only two left a shape, so the run threshold alone does not earn the
  // offer.
  EXPECT_TRUE(std::holds_alternative<orvane::registry::maturity_promoter::NoOffer>(record("lc", out, true)));
  auto offer = record("lc", out, true);
  ASSERT_TRUE(std::holds_alternative<OfferUpgrade>(offer));
  // The fourth run supplies the third shape. The failed run is still part of the count, hence 4
  // and not 3.
  EXPECT_EQ(std::get<OfferUpgrade>(offer).frequency_count, 4u);
}

}  // namespace
