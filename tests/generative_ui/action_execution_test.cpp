// UI action execution through `ui_action_execute` (and its body, where a test
// sets the time limits): the refusals with their audit rows, the approval
// exchange on the tool-approval state, and the tool's outcome.
#include <gtest/gtest.h>

#include <future>

#include "generative_ui/artifact_fixture.hpp"
#include "generative_ui/artifacts/action_execution.hpp"
#include "runtime/timer.hpp"
#include "support/forwarding_tool_registry.hpp"
#include "tools/handler.hpp"

namespace orvane::generative_ui::testing {
namespace {

using tools::registry::ToolRegistry;
namespace cap = tools::capability;

// The real registry, except that some capabilities are reported as needing review.
class ReviewingRegistry final : public orvane::testing::ForwardingToolRegistry {
 public:
  ReviewingRegistry(Inner inner, std::string reviewed)
      : ForwardingToolRegistry(std::move(inner)), reviewed_(std::move(reviewed)) {}
  // Each node passes through mark() on its way out, and a failed listing is returned as it came,
  // since there is nothing to mark.
  runtime::Task<Result<std::vector<cap::ExecutableToolNodeV1>>> list_capability_nodes() override {
    auto nodes = co_await inner().list_capability_nodes();
    if (nodes)
      for (auto& node : *nodes) mark(node);
    co_return nodes;
  }
  // Both lookups must mark the node: with only one of them overridden, the outcome would depend on
  // which one the caller uses. An id with no node still gives nullopt.
  runtime::Task<std::optional<cap::ExecutableToolNodeV1>> get_capability_node(std::string id) override {
    auto node = co_await inner().get_capability_node(std::move(id));
    if (node) mark(*node);
    co_return node;
  }

 private:
  // Only the availability changes. The version and schema hash stay those of the real node, so an
  // action that recorded them still matches and the refusal can come from the availability alone.
  void mark(cap::ExecutableToolNodeV1& node) const {
    if (node.capability_id == reviewed_) node.availability = cap::CapabilityAvailabilityV1::needs_review("new version");
  }
  std::string reviewed_;
};

// Sets only the name, description, parameter schema and handler; the other fields of the
// registered tool keep their defaults.
tools::RegisteredTool action_tool(std::string name, tools::Json schema, tools::handler::PlainFn fn) {
  tools::RegisteredTool t;
  t.name = std::move(name);
  t.description = "test tool";
  t.parameters = std::move(schema);
  t.handler = tools::handler::make_handler(std::move(fn));
  return t;
}

class ActionExecutionTest : public ::testing::Test, public GenUiWorld {
 protected:
  // The order matters: the tools are registered, their nodes read into the actions, "gone" is
  // unregistered, and only then is the artifact created. The document therefore names five
  // capabilities by their real versions and hashes, although one no longer exists and another is
  // reported as needing review.
  void SetUp() override {
    // The one strict schema: with q declared a string and no further members allowed, {"q": 5} is
    // refused, while {"q": "north", "n": 3} passes.
    const json query_schema = json::parse(
        R"({"type":"object","properties":{"q":{"type":"string"},"n":{"type":"number"}},"additionalProperties":false})");
    const json any_schema = json::object();
    add(action_tool("lookup", query_schema, [](tools::Json) -> runtime::Task<Result<tools::Json>> {
      // Two evidence entries, one artifact and no limitations member at all, which the result must
      // report as counts of 2, 1 and 0.
      co_return tools::Json{{"evidence", {{{"id", "e1"}}, {{"id", "e2"}}}}, {"artifacts", {"a"}}};
    }));
    add(action_tool("reviewed", any_schema, [](tools::Json) -> runtime::Task<Result<tools::Json>> { co_return tools::Json{}; }));
    add(action_tool("gone", any_schema, [](tools::Json) -> runtime::Task<Result<tools::Json>> { co_return tools::Json{}; }));
    add(action_tool("slow", any_schema, [](tools::Json) -> runtime::Task<Result<tools::Json>> {
      // Far longer than the 200 ms limit the time-out test sets, so the limit ends the call and
      // not the tool.
      co_await runtime::sleep_for(std::chrono::seconds(30));
      co_return tools::Json{};
    }));
    add(action_tool("broken", any_schema, [](tools::Json) -> runtime::Task<Result<tools::Json>> {
      // The tool's own error, to be told apart from a refusal: the command still resolves, with
      // status "failed".
      co_return fail(OrvaneError::internal("tool broke"));
    }));
    json actions = json::array();
    for (const std::string name : {"lookup", "reviewed", "gone", "slow", "broken"}) {
      // Read from the plain registry, before the reviewing wrapper is in place, as the version and
      // hash have to come from a registered tool.
      auto node = st::run_task(h.runtime(), registry->get_capability_node(name));
      ASSERT_TRUE(node.has_value());
      actions.push_back({{"id", "act-" + name}, {"label", name}, {"capabilityId", name},
                         {"capabilityVersion", node->capability_version}, {"schemaHash", node->schema_hash}, {"requiresConfirmation", false}});
    }
    // Must follow the loop above, which still needs the node of "gone". From here on its action
    // points at a capability the registry no longer has.
    ASSERT_TRUE(st::run_task(h.runtime(), registry->unregister("gone")).has_value());
    // Managed under the same interface type as the fixture's plain registry, so commands that ask
    // the state for a ToolRegistry get the wrapper. The fixture's own `registry` member stays
    // unwrapped.
    h.state.manage<ToolRegistry>(std::make_shared<ReviewingRegistry>(registry, "reviewed"));
    session("s1");
    message("m1", "s1", "assistant", "x");
    run("r1", "s1", "m1", "settled");
    // The link to run "r1" is what later appears as executionId in the results. The status has to
    // be "ready", as the same request against a draft is refused.
    artifact = create("s1", genui_bound_document(actions), "ready", {{"executionId", "r1"}});
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but SetUp goes on with the
  // next step.
  void add(tools::RegisteredTool tool) { ASSERT_TRUE(st::run_task(h.runtime(), registry->register_tool(std::move(tool))).has_value()); }

  // The blanks around the artifact id are deliberate: every request built here also checks that
  // the id is trimmed. The hash is passed exactly as stored, because it is compared without
  // trimming.
  json request(const std::string& action, json input = json::object()) {
    return {{"artifactId", "  " + artifact["id"].get<std::string>() + " "},
            {"actionId", action},
            {"documentHash", artifact["documentHash"]},
            {"input", std::move(input)}};
  }

  // Answers the next pending approval through the state, as the approval commands do.
  std::string answer_next(std::size_t index, bool approved) {
    // The index counts the approval:needed events since the start of the test, from 0, including
    // those of requests that were never answered. If the event does not arrive in time, the at()
    // below throws and ends the test.
    EXPECT_TRUE(eventually([&] { return events("approval:needed").size() > index; }));
    const std::string key = events("approval:needed").at(index)["sessionId"];
    // The event's sessionId is the key under which the waiting call is registered, so the sender
    // found here belongs to exactly that call.
    auto sender = st::run_task(h.runtime(), approvals->find(key));
    EXPECT_TRUE(sender.has_value()) << key;
    if (sender) {
      EXPECT_TRUE(st::run_task(h.runtime(), sender->send(tools::ApprovalResponse{approved, std::nullopt})));
    }
    return key;
  }

  // "action status call_id-present" of each audit row, in order.
  std::vector<std::string> audits() {
    // The last column is SQLite's 1 or 0 for whether the row has a call id: refusals made before a
    // call exists end in 0, later rows in 1. Ordering by rowid gives the order of insertion.
    return column("SELECT action || ' ' || json_extract(detail, '$.status') || ' ' || "
                  "(json_extract(detail, '$.call_id') IS NOT NULL) FROM audit_log WHERE action LIKE 'ui.action.%' "
                  "ORDER BY rowid");
  }

  // Created by SetUp. request() takes its id and document hash from here, so a test that needs a
  // bad value overwrites the member in the finished request.
  json artifact;
};

// Each case fails one check, and the table shows the order of the checks: input size, artifact and
// its status come first and leave no audit row, while the hash check and those after it write one.
TEST_F(ActionExecutionTest, RefusalsAreFaultsAndAuditedFromTheHashCheckOn) {
  json draft = create("s1", genui_bound_document(), "draft");
  struct Case {
    json request;
    std::string fault;
    std::vector<std::string> audit;  // rows this refusal adds
  };
  json stale = request("act-lookup");
  // One leading blank is enough to make the hash stale, which shows that it is compared as given,
  // unlike the ids.
  stale["documentHash"] = " " + artifact["documentHash"].get<std::string>();
  json unknown = request("act-lookup");
  unknown["artifactId"] = "no-such-artifact";
  json drafted = request("act-lookup");
  // The draft is addressed with its own id and hash, so neither can cause the refusal. Its
  // document has no action bar either, yet no forged-action row is written: the status is checked
  // before the action is looked up.
  drafted["artifactId"] = draft["id"];
  drafted["documentHash"] = draft["documentHash"];
  // The string sizes sit on both sides of the limit. Compact JSON adds two quotes, so 262145 - 2
  // characters make 262145 bytes and are too large, while 262144 - 2 make exactly 262144 and pass
  // on to the action check, which refuses the forged id before looking at the input's schema.
  const Case cases[] = {
      {request("act-lookup", std::string(262145 - 2, 'x')), "OVX-CORE-9001 ui_action.execute validation", {}},
      {request("act-forged", std::string(262144 - 2, 'x')), "OVX-CORE-9001 ui_action.execute securityViolation",
       {"ui.action.rejected forged_action_id 0"}},
      {unknown, "OVX-CORE-9001 ui_action.execute validation", {}},
      {drafted, "OVX-CORE-9001 ui_action.execute validation", {}},
      {stale, "OVX-CORE-9001 ui_action.execute validation", {"ui.action.rejected stale_document_hash 0"}},
      {request(" act-reviewed "), "OVX-RUNTIME-3001 ui_action.execute runtimeUnavailable",
       {"ui.action.rejected capability_offline 0"}},
      {request("act-gone"), "OVX-RUNTIME-3001 ui_action.execute runtimeUnavailable",
       {"ui.action.rejected capability_offline 0"}},
      {request("act-lookup", {{"q", 5}}), "OVX-CORE-9001 ui_action.execute validation",
       {"ui.action.rejected input_schema_invalid 0"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(fault("ui_action_execute", {{"request", c.request}}), c.fault) << c.request["actionId"];
    // The expected rows pile up over the cases, so the comparison also catches a refusal that
    // writes a row it should not, or one that alters earlier rows.
    expected.insert(expected.end(), c.audit.begin(), c.audit.end());
    EXPECT_EQ(audits(), expected) << c.request["actionId"];
  }
  // The 262142 characters plus two quotes: the audit row holds the size of the serialised input,
  // not the string's length.
  EXPECT_EQ(scalar("SELECT json_extract(detail, '$.input_bytes') FROM audit_log WHERE detail LIKE '%forged_action_id%'"),
            "262144");
  EXPECT_EQ(scalar("SELECT json_extract(detail, '$.action_id') FROM audit_log WHERE detail LIKE '%stale_document_hash%'"),
            "act-lookup");
  // All of these refusals happen before the user is asked.
  EXPECT_TRUE(events("approval:needed").empty());
}

TEST_F(ActionExecutionTest, AnApprovedActionRunsTheToolAndARejectedOneIsAResult) {
  json input{{"q", "north"}, {"n", 3}};
  // The command does not return until the approval is answered, so it runs on a thread of its own
  // while this one sends the answer. Called directly, it would block the test until the approval
  // wait ran out.
  auto approved = std::async(std::launch::async, [&] { return ok("ui_action_execute", {{"request", request("act-lookup", input)}}); });
  const std::string key = answer_next(0, true);
  auto result = approved.get();
  const std::string call = result["callId"];
  // The key is built from the trimmed artifact id, although the request carried blanks around it,
  // and the call id makes it different for each call.
  EXPECT_EQ(key, "ui-action:" + artifact["id"].get<std::string>() + ":" + call);
  EXPECT_EQ(events("approval:needed").at(0),
            json({{"pending", {{{"arguments", input}, {"id", call}, {"tool_name", "lookup"}}}}, {"sessionId", key}}));
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["executionId"], "r1");
  EXPECT_EQ(result["evidenceCount"], 2);
  EXPECT_EQ(result["artifactCount"], 1);
  EXPECT_EQ(result["limitationCount"], 0);
  EXPECT_TRUE(result["durationMs"].is_number());
  EXPECT_TRUE(result["errorCode"].is_null());
  // An approved call writes three rows, asked, approved and completed, and each already carries
  // the call id.
  EXPECT_EQ(audits(), (std::vector<std::string>{"ui.action.requested ask 1", "ui.action.approved user_approved 1",
                                                "ui.action.completed completed 1"}));
  // The three values are joined per row, so one distinct result means that all rows of the call
  // agree on call id, input hash and size.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT json_extract(detail, '$.call_id') || json_extract(detail, '$.input_sha256') || "
                   "json_extract(detail, '$.input_bytes')) FROM audit_log WHERE action LIKE 'ui.action.%'"),
            "1");
  // The size of the compact JSON: {"n":3,"q":"north"} is 19 bytes, whatever the order of its
  // members.
  EXPECT_EQ(scalar("SELECT json_extract(detail, '$.input_bytes') FROM audit_log LIMIT 1"), std::to_string(input.dump().size()));
  // An answered approval must leave no entry behind, or the pending state would grow with each
  // call.
  EXPECT_EQ(st::run_task(h.runtime(), approvals->size()), 0u);

  auto rejected = std::async(std::launch::async, [&] { return ok("ui_action_execute", {{"request", request("act-lookup")}}); });
  // Index 1, as the approved call above already produced event 0.
  answer_next(1, false);
  auto refusal = rejected.get();
  // A rejection by the user resolves as a normal result and is not a fault. The tool never ran, so
  // the duration is null and the counts are 0; the call id is generated, so it is taken from the
  // answer itself.
  EXPECT_EQ(refusal, json({{"status", "rejected"}, {"success", false}, {"executionId", "r1"}, {"callId", refusal["callId"]},
                           {"durationMs", nullptr}, {"evidenceCount", 0}, {"artifactCount", 0}, {"limitationCount", 0},
                           {"errorCode", "user_rejected"}}));

  auto broken = std::async(std::launch::async, [&] { return ok("ui_action_execute", {{"request", request("act-broken")}}); });
  answer_next(2, true);
  auto failed = broken.get();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["success"], false);
  // The tool's own message does not appear here: the result carries this fixed code.
  EXPECT_EQ(failed["errorCode"], "tool_execution_failed");
  EXPECT_EQ(audits().back(), "ui.action.failed failed 1");
}

TEST_F(ActionExecutionTest, TheApprovalWaitAndTheToolLimitDropWhatTheyGuard) {
  auto owned = st::run_task(h.runtime(), artifacts::get_artifact(*storage, artifact["id"], std::nullopt));
  ASSERT_TRUE(owned && *owned);
  // Calls the body behind the command, because the limits are a parameter only there. It returns a
  // future at once, so a test can answer the approval before it collects the outcome.
  auto run_impl = [&](const std::string& action, artifacts::UiActionLimits limits) {
    auto read = artifacts::read_action_request(request(action));
    EXPECT_TRUE(read.has_value());
    // The task receives plain references and outlives this lambda. They stay valid because the
    // state owns the wrapper and the fixture owns the storage and the approvals.
    auto reviewed = h.state.get<ToolRegistry>();
    return st::start_task(h.runtime(), artifacts::ui_action_execute_impl(h.shell, *storage, std::nullopt, *reviewed,
                                                                         *approvals, std::move(*read), limits));
  };
  using std::chrono::milliseconds;
  // The first limit is the wait for the approval, the second the tool's running time. Nobody
  // answers, so the call ends after 100 ms and the 120 s never begin to count.
  auto unanswered = run_impl("act-lookup", {milliseconds(100), std::chrono::seconds(120)}).get();
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().display(), "超时: UI action approval timed out");
  // A time-out maps to a network code, not to the validation code the other refusals carry.
  EXPECT_EQ(contracts::desktop_fault::as_str(artifacts::fault(unanswered.error(), "ui_action.execute").code()), "OVX-NET-2002");
  // The call id is present although the tool never ran, since the call had already been announced
  // for approval.
  EXPECT_EQ(audits().back(), "ui.action.rejected approval_timeout 1");
  // The wait that ran out must also remove its pending entry; otherwise a late answer would still
  // find a sender.
  EXPECT_EQ(st::run_task(h.runtime(), approvals->size()), 0u);

  // Here the limits are turned round: 300 s leave ample time to answer, and 200 ms cut off a tool
  // that sleeps for 30 s.
  auto slow = run_impl("act-slow", {std::chrono::seconds(300), milliseconds(200)});
  // Index 1, because the unanswered call above also sent its approval event.
  answer_next(1, true);
  auto timed_out = slow.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(), "超时: UI action execution timed out");
  // Counted as "failed" and not "rejected", as the user had approved and the tool had started.
  EXPECT_EQ(audits().back(), "ui.action.failed execution_timeout 1");
}

}  // namespace
}  // namespace orvane::generative_ui::testing

namespace orvane::generative_ui::testing {
namespace {

// Compares the serialised text and not parsed JSON, as a parsed comparison would hide a changed
// member order or formatting.
TEST(UiActionResultJsonTest, MembersAreWrittenInOrderWithAbsentOnesAsNull) {
  artifacts::UiActionExecuteResultV1 done{"completed", true, "e1", "c1", 12, 2, 1, 0, std::nullopt};
  EXPECT_EQ(artifacts::action_result_json(done).dump(),
            R"({"status":"completed","success":true,"executionId":"e1","callId":"c1","durationMs":12,)"
            R"("evidenceCount":2,"artifactCount":1,"limitationCount":0,"errorCode":null})");
  // The three absent optionals, execution id, duration and, in the case above, error code, appear
  // as null and are not left out, so the result has the same members whatever the outcome.
  artifacts::UiActionExecuteResultV1 refused{"rejected", false, std::nullopt, "c2", std::nullopt, 0, 0, 0,
                                             "user_rejected"};
  EXPECT_EQ(artifacts::action_result_json(refused).dump(),
            R"({"status":"rejected","success":false,"executionId":null,"callId":"c2","durationMs":null,)"
            R"("evidenceCount":0,"artifactCount":0,"limitationCount":0,"errorCode":"user_rejected"})");
}

}  // namespace
}  // namespace orvane::generative_ui::testing
