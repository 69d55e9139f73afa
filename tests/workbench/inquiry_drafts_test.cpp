// Inquiry drafts through the dispatcher: save with its checks and execution
// binding, get for an execution, and delete.
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

// Saves, fetches and deletes drafts through the real dispatcher, then checks both the answer and
// the stored row. The helpers build nested save arguments that pass every check as they stand, and
// each test changes one part to reach one rule. A draft is keyed by its session and may be bound
// to an execution, and that binding decides what get and delete do with it. Refusals come in two
// forms: a fault record from the argument reader, or a plain text from the command's own checks.
class InquiryDraftTest : public WorkbenchTest {
 protected:
  static ipc::Json request(ipc::Json payload = ipc::Json::object()) {
    return {{"id", "inq-1"}, {"fields", {{{"key", "goal"}}}}, {"payload", std::move(payload)}};
  }
  // The answers are given with z before a, so a dump that starts with a shows the keys were
  // sorted. currentIndex, collapsed and the outer executionId are left out, so a test gets their
  // defaults unless it adds them.
  static ipc::Json save_args(const std::string& session, ipc::Json req) {
    return {{"input", {{"sessionId", session}, {"request", std::move(req)}, {"answers", {{"z", 1}, {"a", "x"}}}}}};
  }
  // quote() keeps SQL types apart: text comes back in single quotes, NULL as the word NULL and
  // integers bare. Only the first row by session_id is read, and the column name is spliced into
  // the statement, so pass plain column names.
  std::string stored(const std::string& column) {
    return scalar("SELECT quote(" + column + ") FROM inquiry_drafts ORDER BY session_id LIMIT 1");
  }
};

TEST_F(InquiryDraftTest, SaveTrimsAndBindsTheRequestsExecution) {
  // No executionId argument is given here, so the binding has to come from the request's payload,
  // trimmed just as the session id is.
  auto saved = ordered("inquiry_draft_save", save_args(" s1 ", request({{"executionId", " A "}})));
  EXPECT_EQ(keys_of(saved), (std::vector<std::string>{"sessionId", "executionId", "request", "answers", "currentIndex",
                                                       "collapsed", "updatedAt"}));
  EXPECT_EQ(saved["sessionId"], "s1");
  EXPECT_EQ(saved["executionId"], "A");
  EXPECT_EQ(saved["answers"].dump(), R"({"a":"x","z":1})");
  EXPECT_EQ(saved["currentIndex"], 0);
  EXPECT_EQ(saved["collapsed"], true);
  // The four quoted values join without separators: 's1', then 'A', then 1 for collapsed and 0 for
  // the index.
  EXPECT_EQ(stored("session_id") + stored("execution_id") + stored("collapsed") + stored("current_index"), "'s1''A'10");
  EXPECT_EQ(stored("answers_json"), R"('{"a":"x","z":1}')");

  struct Case {
    ipc::Json given;  // the executionId argument, or null for none
    ipc::Json payload;
    ipc::Json bound;
  };
  // A blank argument counts as absent and the payload's A is used, while " G " wins over the
  // payload after trimming. The execution_id spelling is read only when executionId is missing: a
  // null under executionId already settles the matter, so B is not picked up. A number or a blank
  // in the payload leaves the draft unbound.
  const Case cases[] = {
      {"  ", {{"executionId", " A "}}, "A"},
      {" G ", {{"executionId", "A"}}, "G"},
      {nullptr, {{"execution_id", "B"}}, "B"},
      {nullptr, {{"executionId", nullptr}, {"execution_id", "B"}}, nullptr},
      {nullptr, {{"executionId", 5}}, nullptr},
      {nullptr, {{"executionId", "   "}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto args = save_args("s2", request(c.payload));
    // A null in the table means the key is left out of the input altogether, not sent as null.
    if (!c.given.is_null()) args["input"]["executionId"] = c.given;
    EXPECT_EQ(ok("inquiry_draft_save", args)["executionId"], c.bound);
  }
}

TEST_F(InquiryDraftTest, TheInputReaderRefusesNullForADefaultedFieldAndReadsTheFullArrayForm) {
  // Each refused by the argument reader; a null for the answers is read, then refused by the check.
  const ipc::Json refused[] = {
      {{"sessionId", "s"}, {"request", request()}, {"currentIndex", nullptr}},
      {{"sessionId", "s"}, {"request", request()}, {"collapsed", nullptr}},
      {{"sessionId", "s"}},
      {{"sessionId", "s"}, {"request", request()}, {"executionId", 5}},
      ipc::Json::array({"s", nullptr, request(), ipc::Json::object(), 1}),
      ipc::Json::array({"s", nullptr, request(), ipc::Json::object(), 1, false, 3}),
      ipc::Json::array({"s", nullptr, request(), ipc::Json::object(), nullptr, false}),
      "text",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input.dump());
    // Passing means the answer is a fault record with the reader's code; a plain error text from
    // the later checks would fail here.
    expect_refused("inquiry_draft_save", {{"input", input}});
  }
  EXPECT_EQ(error_text("inquiry_draft_save", {{"input", {{"sessionId", "s"}, {"request", request()}, {"answers", nullptr}}}}),
            "询问答案必须是 JSON Object");
  // The array form is positional and needs exactly six entries: session, execution, request,
  // answers, index, collapsed. Null is accepted in the execution's place, and the 2 in the fifth
  // place comes back as currentIndex.
  EXPECT_EQ(ok("inquiry_draft_save", {{"input", ipc::Json::array({"s", nullptr, request(), {{"a", 1}}, 2, false})}})["currentIndex"], 2);
}

TEST_F(InquiryDraftTest, SaveChecksItsInput) {
  auto without_answers = save_args("s", request());
  // Leaving the answers out gives the same text as sending null, so the field has no empty-object
  // default.
  without_answers["input"].erase("answers");
  EXPECT_EQ(error_text("inquiry_draft_save", without_answers), "询问答案必须是 JSON Object");
  auto array_request = save_args("s", ipc::Json::array());
  EXPECT_EQ(error_text("inquiry_draft_save", array_request), "询问请求必须是 JSON Object");
  auto negative = save_args("s", request());
  // A negative whole number gets past the reader and is refused by the command with its own text,
  // whereas 1.5 further down already fails as an argument.
  negative["input"]["currentIndex"] = -1;
  EXPECT_EQ(error_text("inquiry_draft_save", negative), "当前询问序号不能小于 0");
  EXPECT_EQ(error_text("inquiry_draft_save", save_args(" ", request())), "会话 ID 不能为空");
  // Has to run before the successful save at the end of this test, since it shows that none of the
  // four refusals left a row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inquiry_drafts"), "0");

  auto fractional = save_args("s", request());
  fractional["input"]["currentIndex"] = 1.5;
  expect_refused("inquiry_draft_save", fractional);
  auto numeric_flag = save_args("s", request());
  // The flag is stored as 0 or 1, yet the input takes only a JSON boolean.
  numeric_flag["input"]["collapsed"] = 1;
  expect_refused("inquiry_draft_save", numeric_flag);

  auto expanded = save_args("s", request());
  // Both values differ from the defaults of 0 and true, so they must have come from the input. The
  // index is not held against the request, which lists a single field.
  expanded["input"]["currentIndex"] = 4;
  expanded["input"]["collapsed"] = false;
  auto saved = ok("inquiry_draft_save", expanded);
  EXPECT_EQ(saved["currentIndex"], 4);
  EXPECT_EQ(saved["collapsed"], false);
}

TEST_F(InquiryDraftTest, GetOffersADraftOnlyToItsExecution) {
  ok("inquiry_draft_save", save_args("s1", request({{"executionId", "A"}})));
  ok("inquiry_draft_save", save_args("free", request()));

  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", " s1 "}, {"executionId", "A"}})["executionId"], "A");
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "s1"}, {"executionId", " A "}})["sessionId"], "s1");
  // A draft bound to A is withheld both from execution B and, in the next call, from a caller that
  // names no execution. The answer is then null, not an error.
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "s1"}, {"executionId", "B"}}), nullptr);
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "s1"}}), nullptr);
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "free"}, {"executionId", "B"}})["executionId"], nullptr);
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "free"}})["executionId"], nullptr);
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "nobody"}}), nullptr);

  // A second save replaces the draft whole.
  auto other = save_args("s1", request({{"executionId", "B"}}));
  // The first save held two answers; the empty object must replace them, not be merged into them.
  other["input"]["answers"] = ipc::Json::object();
  auto replaced = ok("inquiry_draft_save", other);
  EXPECT_EQ(replaced["executionId"], "B");
  EXPECT_EQ(replaced["answers"], ipc::Json::object());
  // The session still has a draft, but it now belongs to B, so A no longer gets it.
  EXPECT_EQ(ok("inquiry_draft_get", {{"sessionId", "s1"}, {"executionId", "A"}}), nullptr);
}

TEST_F(InquiryDraftTest, DeleteForAnExecutionKeepsOtherExecutionsDrafts) {
  ok("inquiry_draft_save", save_args("bound", request({{"executionId", "A"}})));
  ok("inquiry_draft_save", save_args("unbound", request()));
  // A stored NULL is removed even when the request names another execution.
  ok("inquiry_draft_save", save_args("legacy", request()));
  // Writing request_json directly leaves the execution_id column NULL, a state save would not
  // produce for a payload naming A. Delete must go by the column, not by the request text.
  sql(R"(UPDATE inquiry_drafts SET request_json = '{"payload":{"executionId":"A"}}' WHERE session_id = 'legacy')");

  for (const char* session : {"bound", "unbound", "legacy"})
    EXPECT_EQ(ok("inquiry_draft_delete", {{"sessionId", session}, {"executionId", "B"}}), nullptr);
  // Of the three deletes for B only the one on the draft bound to A removed nothing, and it still
  // answered null like the others.
  EXPECT_EQ(column("SELECT session_id FROM inquiry_drafts"), (std::vector<std::string>{"bound"}));
  // Without an execution the delete ignores the binding, so the draft of A goes as well.
  EXPECT_EQ(ok("inquiry_draft_delete", {{"sessionId", " bound "}}), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inquiry_drafts"), "0");
  EXPECT_EQ(ok("inquiry_draft_delete", {{"sessionId", "none"}}), nullptr);

  for (const char* command : {"inquiry_draft_get", "inquiry_draft_delete"})
    EXPECT_EQ(error_text(command, {{"sessionId", "  "}}), "会话 ID 不能为空") << command;
  // A missing session id is the reader's refusal; a blank one, just above, reaches the command and
  // gets its text.
  expect_refused("inquiry_draft_get", ipc::Json::object());
}

}  // namespace
}  // namespace orvane::testing
