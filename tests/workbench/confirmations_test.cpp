// Confirmation requests through the dispatcher: creation with its checks and
// audit, the pending list, resolution once, and "script:" ids that decide a
// review item instead.
#include "workbench/workbench_test_support.hpp"

#include <algorithm>

#include "util/uuid.hpp"
#include "workbench/confirmations.hpp"

namespace orvane::testing {
namespace {

// Builds valid "confirmation_create" arguments that each test then damages in one place. The
// payload lists "b" before "a" so that the sorted key order in answers and storage is visible.
class ConfirmationTest : public WorkbenchTest {
 protected:
  static ipc::Json input(const std::string& source_type = "workflow", ipc::Json payload = {{"b", 1}, {"a", 2}}) {
    return {{"input",
             {{"sourceType", source_type},
              {"sourceId", "src-1"},
              {"kind", "workflow_review"},
              {"title", "Title"},
              {"summary", ""},
              {"payloadJson", std::move(payload)}}}};
  }
  std::string create(const std::string& source_type = "workflow") { return ok("confirmation_create", input(source_type))["id"]; }
};

TEST_F(ConfirmationTest, TheInputReaderNamesThePayloadPayloadJson) {
  auto renamed = input();
  // The payload is kept under the other name, so the refusal is due to the name and not to a lost
  // value.
  renamed["input"]["payload"] = renamed["input"]["payloadJson"];
  renamed["input"].erase("payloadJson");
  auto bad_title = input();
  bad_title["input"]["title"] = 1;
  // An input may also be an array in field order. Five elements lack the payload and are refused;
  // the call after the loop adds it as the sixth and succeeds.
  const ipc::Json refused[] = {renamed, bad_title, {{"input", ipc::Json::array({"workflow", "s", "k", "t", ""})}},
                               {{"input", 5}}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    expect_refused("confirmation_create", args);
  }
  EXPECT_TRUE(ok("confirmation_create", {{"input", ipc::Json::array({"workflow", "s", "k", "t", "", {{"a", 1}}})}})
                  .contains("id"));
}

TEST_F(ConfirmationTest, CreateStoresTrimmedFieldsAndAuditsThemAsGiven) {
  auto created = ordered("confirmation_create", input(" s "));
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"id", "sourceType", "sourceId", "kind", "title", "summary",
                                                         "payloadJson", "status", "reason", "createdAt", "resolvedAt"}));
  std::string id = created["id"];
  EXPECT_TRUE(util::is_uuid_v4(id)) << id;
  EXPECT_EQ(created["sourceType"], "s");
  EXPECT_EQ(created["summary"], "");
  EXPECT_EQ(created["payloadJson"].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(created["status"], "pending");
  EXPECT_EQ(created["reason"], nullptr);
  EXPECT_EQ(created["resolvedAt"], nullptr);
  std::string created_at = created["createdAt"];
  // SQLite's datetime() gives NULL for text it cannot read and otherwise its own layout, so
  // equality shows that the timestamp already has that layout.
  EXPECT_EQ(scalar("SELECT datetime('" + created_at + "')"), created_at);
  EXPECT_EQ(scalar("SELECT source_type || '|' || payload_json FROM confirmation_requests"), R"(s|{"a":2,"b":1})");
  // The audit keeps the source type as sent, " s " with its spaces, while the row and the answer
  // hold the trimmed "s".
  EXPECT_EQ(audits("confirmation.created"),
            (std::vector<std::string>{R"({"id":")" + id + R"(","kind":"workflow_review","source_id":"src-1","source_type":" s "})"}));

  // Null is a valid payload and is stored as the JSON text "null", not as SQL NULL. Leaving the
  // key out is something else and is refused.
  auto null_payload = ok("confirmation_create", input("t", nullptr));
  EXPECT_EQ(null_payload["payloadJson"], nullptr);
  EXPECT_EQ(scalar("SELECT payload_json FROM confirmation_requests WHERE source_type = 't'"), "null");
}

TEST_F(ConfirmationTest, CreateRefusesBlankRequiredFields) {
  struct Case {
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"sourceType", "确认来源类型不能为空"},
      {"sourceId", "确认来源 ID 不能为空"},
      {"kind", "确认类型不能为空"},
      {"title", "确认标题不能为空"},
  };
  for (const auto& c : cases) {
    auto args = input();
    // U+3000 is the ideographic space, so trimming must cover Unicode white space and not only
    // ASCII.
    args["input"][c.key] = " \t\u3000";
    EXPECT_EQ(error_text("confirmation_create", args), c.message) << c.key;
  }
  // With every field empty the source type is reported, so it is checked first. An empty summary
  // alone is allowed, as the default input shows.
  auto all_empty = input("");
  for (const char* key : {"sourceId", "kind", "title", "summary"}) all_empty["input"][key] = "";
  EXPECT_EQ(error_text("confirmation_create", all_empty), "确认来源类型不能为空");
  // A refused request must leave no row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM confirmation_requests"), "0");

  auto missing = input();
  missing["input"].erase("payloadJson");
  expect_refused("confirmation_create", missing);
}

TEST_F(ConfirmationTest, ListsPendingOldestFirstAndResolvesOnce) {
  std::string a = create(), b = create(), c = create();
  // Giving all rows the same creation time forces a tie, which the list must break by id. Without
  // this the order would depend on whether a second passed between the inserts.
  sql("UPDATE confirmation_requests SET created_at = '2026-01-01 00:00:00'");
  std::vector<std::string> sorted_ids = {a, b, c};
  std::sort(sorted_ids.begin(), sorted_ids.end());
  std::vector<std::string> listed;
  for (const auto& r : ok("confirmation_list_pending")) listed.push_back(r["id"]);
  EXPECT_EQ(listed, sorted_ids);

  auto resolved = ok("confirmation_resolve", {{"id", a}, {"decision", "rejected"}, {"reason", "no"}});
  EXPECT_EQ(resolved["status"], "rejected");
  EXPECT_EQ(resolved["reason"], "no");
  EXPECT_TRUE(resolved["resolvedAt"].is_string());
  EXPECT_EQ(error_text("confirmation_resolve", {{"id", a}, {"decision", "approved"}}), "确认请求已处理，不能重复处理");
  // Only the first decision is audited: the repeated one above failed and added no record. The
  // reason is left out of the audit.
  EXPECT_EQ(audits("confirmation.resolved"), (std::vector<std::string>{R"({"id":")" + a + R"(","status":"rejected"})"}));

  EXPECT_EQ(ok("confirmation_resolve", {{"id", b}, {"decision", "approved"}})["reason"], nullptr);
  // quote() turns SQL NULL into the text "NULL", which tells a missing reason from an empty one.
  // The next call shows that "" is kept as given.
  EXPECT_EQ(scalar("SELECT quote(reason) FROM confirmation_requests WHERE id = '" + b + "'"), "NULL");
  EXPECT_EQ(ok("confirmation_resolve", {{"id", c}, {"decision", "cancelled"}, {"reason", ""}})["reason"], "");
  EXPECT_EQ(ok("confirmation_list_pending"), ipc::Json::array());

  EXPECT_EQ(error_text("confirmation_resolve", {{"id", "missing"}, {"decision", "approved"}}), "确认请求不存在");
  expect_refused("confirmation_resolve", {{"id", a}, {"decision", "Approved"}});
}

TEST_F(ConfirmationTest, AResolutionThatLosesTheRaceReportsNothingItDidNotDo) {
  std::string id = create();
  // Many resolutions of one request at once: exactly one wins.
  std::vector<std::future<workbench::TextResult<workbench::Record>>> calls;
  // All eight are started before any result is awaited, so they can overlap. They call the
  // implementation directly, without the dispatcher.
  for (int i = 0; i < 8; ++i)
    calls.push_back(storage::testing::start_task(
        harness.runtime(),
        workbench::confirmation_resolve_impl(*engine, id, workbench::ConfirmationDecision::Approved, std::nullopt)));
  int won = 0;
  for (auto& f : calls) {
    auto answer = f.get();
    if (answer) {
      ++won;
    } else {
      // Losers get the same error as a late second decision, so a caller cannot take another
      // call's success for its own.
      EXPECT_EQ(answer.error(), "确认请求已处理，不能重复处理");
    }
  }
  EXPECT_EQ(won, 1);
  // The audit count must match the one winner; a record from a loser would claim a decision that
  // it did not make.
  EXPECT_EQ(audits("confirmation.resolved").size(), 1u);
}

TEST_F(ConfirmationTest, ScriptIdsDecideTheReviewItem) {
  sql("INSERT INTO script_review_queue (id, audit_id, node_id, output_data) VALUES ('abc', 'a', 'n', '{}')");
  // A review item knows no "cancelled": the answer repeats that word, but the queue row becomes
  // "rejected" and the audit says "review.reject".
  auto answered = ordered("confirmation_resolve", {{"id", "script:abc"}, {"decision", "cancelled"}, {"reason", "stop"}});
  // This answer has no stored request behind it. The source id is the id without "script:", and
  // both times are empty strings.
  EXPECT_EQ(answered.dump(),
            R"({"id":"script:abc","sourceType":"workflow","sourceId":"abc","kind":"workflow_review",)"
            R"("title":"工作流确认已处理","summary":"","payloadJson":{"reviewId":"abc"},"status":"cancelled",)"
            R"("reason":"stop","createdAt":"","resolvedAt":""})");
  EXPECT_EQ(scalar("SELECT status || '/' || review_notes FROM script_review_queue WHERE id = 'abc'"), "rejected/stop");
  EXPECT_EQ(audits("review.reject"), (std::vector<std::string>{R"({"count":1,"ids":["abc"],"reason":"stop"})"}));
  // The decision goes to the review queue alone: no confirmation row is created and no
  // confirmation audit is written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM confirmation_requests"), "0");
  EXPECT_TRUE(audits("confirmation.resolved").empty());

  // Unlike a confirmation request, a review item can be decided again.
  EXPECT_EQ(ok("confirmation_resolve", {{"id", "script:abc"}, {"decision", "approved"}, {"reason", "x"}})["status"],
            "approved");
  // Approval drops its own reason "x" and also clears the earlier "stop". quote() is needed
  // because joining a string with NULL gives NULL in SQL.
  EXPECT_EQ(scalar("SELECT status || '/' || quote(review_notes) FROM script_review_queue WHERE id = 'abc'"),
            "approved/NULL");
  // The prefix is case-sensitive, so "Script:abc" is looked up as an ordinary confirmation id and
  // not found.
  EXPECT_EQ(error_text("confirmation_resolve", {{"id", "Script:abc"}, {"decision", "approved"}}), "确认请求不存在");
}

}  // namespace
}  // namespace orvane::testing
