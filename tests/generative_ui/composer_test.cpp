// The composer through `ui_compose_for_message`: the eligibility decision on
// stored messages and runs, the draft, and the background pass against the
// fake LLM provider ending in a ready or failed artifact, audit and event.
#include <gtest/gtest.h>

#include "generative_ui/artifact_fixture.hpp"
#include "generative_ui/artifacts/composer.hpp"

namespace orvane::generative_ui::testing {
namespace {

using fakes::FakeLlmProvider;

// Holds the three steps the tests share: queue a model reply, ask for a composition, wait for the
// result. The command's answer describes the draft; the model's outcome has to be read back from
// the stored artifact.
class ComposerTest : public ::testing::Test, public GenUiWorld {
 protected:
  json compose(const std::string& session_id, const std::string& message_id) {
    return ok("ui_compose_for_message", {{"request", {{"sessionId", session_id}, {"messageId", message_id}}}});
  }
  // The content is the assistant text inside a successful completion, so even a malformed reply
  // reaches the composer as an HTTP 200. Call this before compose, since the background pass may
  // reach the provider before compose returns.
  void reply_with(const std::string& content) {
    llm_fake.on_chat(FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", content}})));
  }
  // The artifact once the background pass has rewritten it.
  json settled_artifact(const std::string& id) {
    json artifact;
    // The draft is stored with sequence 0 and the background pass moves it to 1 on success and on
    // failure alike, so one wait serves both outcomes.
    eventually([&] {
      artifact = ok("ui_artifact_get", {{"artifactId", id}});
      return artifact.is_object() && artifact["sequence"] == 1;
    });
    return artifact;
  }
};

std::string ten_lines(std::size_t total_chars) {
  std::string text = "# one\n# two\n";
  for (int i = 0; i < 7; ++i) text += "line\n";
  text += std::string(total_chars - text.size(), 'x');
  return text;
}

TEST(ComposerStructure, TablesOrHeadingsInALongEnoughTextCountAsStructure) {
  struct Case {
    std::string text;
    bool structured;
  };
  // Two rows with two pipes each make a table whatever the length, while one such row does not.
  // Headings also need enough text: 399 characters fail and 400 pass with the same ten lines.
  // Length alone does not help, as the 2000-character case has too few lines. The last case has
  // nine non-empty lines, and its z run alone supplies 400 characters, so multi-byte text cannot
  // tip the result.
  const Case cases[] = {
      {"a | b | c\nd | e | f", true},
      {"a | b | c\r\nplain", false},
      {ten_lines(399), false},
      {ten_lines(400), true},
      {"# a\n   # b\n" + std::string(2000, 'x'), false},  // 3 non-empty lines
      {"# 一\n# 二\n" + std::string("行\n") + "行\n行\n行\n行\n行\n" + std::string(400, 'z'), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(artifacts::content_has_workspace_structure(c.text), c.structured) << c.text.substr(0, 40);
  // Pins the prompt's length in bytes. The request check in the ready-artifact test expects the
  // same number, so an edit to the prompt that changes its length must update both.
  EXPECT_EQ(artifacts::composer_system_prompt().size(), 1034u);
}

TEST_F(ComposerTest, TheDecisionFollowsTheRunItsStatusAndTheAnswersStructure) {
  session("s1");
  message("m-none", "s1", "assistant", "just text");
  message("m-running", "s1", "assistant", "a | b | c\nd | e | f");
  run("r-running", "s1", "m-running", "running");
  message("m-plain", "s1", "assistant", ten_lines(399));
  run("r-plain", "s1", "m-plain", "settled");
  message("m-user", "s1", "user", "hi");
  // Each message isolates one refusal. m-running holds a valid table, so its reason shows that an
  // unfinished run is refused whatever the structure; m-plain has a settled run but sits one
  // character below the heading threshold.
  EXPECT_EQ(compose("s1", "m-none"), json::parse(R"({"eligible":false,"reason":"no_execution","artifact":null})"));
  EXPECT_EQ(compose("s1", "m-running")["reason"], "execution_not_terminal");
  EXPECT_EQ(compose("s1", "m-plain")["reason"], "plain_text_response");
  // A user message and a message asked for under the wrong session are faults, not ineligible
  // answers, and both report the same source validation error.
  EXPECT_EQ(fault("ui_compose_for_message", {{"request", {{"sessionId", "s1"}, {"messageId", "m-user"}}}}),
            "OVX-CORE-9001 ui_compose.source validation");
  EXPECT_EQ(fault("ui_compose_for_message", {{"request", {{"sessionId", "other"}, {"messageId", "m-plain"}}}}),
            "OVX-CORE-9001 ui_compose.source validation");
  // A run named only by metadata, and agent activity naming it, make a plain answer eligible.
  message("m-meta", "s1", "assistant", "plain", "'{\"executionId\":\"r-meta\"}'");
  // The run's own message id is empty, so the metadata is the link between message and run. The
  // failed status also counts as finished.
  run("r-meta", "s1", "", "failed");
  exec("INSERT INTO audit_log (id, action, detail) VALUES ('a1', 'agent.tool', '{\"executionId\":\"r-meta\"}')");
  // The reply is unusable on purpose: the command reports eligible_scheduled without depending on
  // what the model says. The padded message id is trimmed before lookup, and the count confirms
  // the row is stored under the trimmed id.
  reply_with("not json");
  EXPECT_EQ(compose("s1", "  m-meta ")["reason"], "eligible_scheduled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_artifacts WHERE message_id = 'm-meta' AND execution_id = 'r-meta'"), "1");
}

TEST_F(ComposerTest, AnEligibleAnswerGetsADraftThenAReadyArtifactFromTheModel) {
  session("s1");
  message("m1", "s1", "assistant", "| a | b |\n| 1 | 2 |");
  run("r1", "s1", "m1", "settled");
  json document = genui_summary_document("composed");
  // The padded title and the key-like summary check that model text is cleaned before storage: the
  // title comes back trimmed and the key's value must be gone from the summary.
  reply_with(json{{"eligible", true}, {"title", "  Sales board  "}, {"summary", "api_key=supersecret123"}, {"document", document}}.dump());

  auto answer = compose("s1", "m1");
  EXPECT_EQ(answer["eligible"], true);
  EXPECT_EQ(answer["reason"], "eligible_scheduled");
  // These fields are fixed host text rather than model output, so the user has a valid document to
  // look at while the model works.
  const auto& draft = answer["artifact"];
  EXPECT_EQ(draft["status"], "draft");
  EXPECT_EQ(draft["sequence"], 0);
  EXPECT_EQ(draft["title"], "专用工作台");
  EXPECT_EQ(draft["summary"], "composer_pending");
  EXPECT_EQ(draft["executionId"], "r1");
  EXPECT_EQ(draft["document"], json::parse(R"({"root":{"id":"root","type":"summary","props":{"title":"Orvane Workspace",)"
                                           R"("body":"正在准备专用工作台"},"children":[]},"bindings":[]})"));
  const std::string id = draft["id"];

  auto ready = settled_artifact(id);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["title"], "Sales board");
  EXPECT_EQ(ready["summary"].get<std::string>().find("supersecret123"), std::string::npos);
  EXPECT_EQ(ready["document"]["root"]["props"]["body"], "composed");
  // The event gets its own wait because seeing the rewritten artifact does not prove it was sent.
  // The audit query below has no wait, so it relies on that row being there once the event is
  // seen.
  ASSERT_TRUE(eventually([&] { return !events("ui-artifact:changed").empty(); }));
  auto event = events("ui-artifact:changed").front();
  EXPECT_EQ(event, json({{"artifactId", id}, {"documentHash", ready["documentHash"]}, {"sessionId", "s1"}, {"status", "ready"}}));
  EXPECT_EQ(h.shell.events.back().second.dump(), event.dump());  // keys sorted on the wire too
  EXPECT_EQ(scalar("SELECT json_extract(detail, '$.document_hash') FROM audit_log WHERE action = 'ui.composer.completed'"),
            ready["documentHash"]);

  auto requests = llm_fake.requests();
  // One composition costs exactly one model call. The user message joins the redacted answer and
  // the host's action catalog, which is an empty array here, and temperature 0 with a JSON
  // response format keeps the reply as parseable as possible.
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 1034u);
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Completed task summary (already redacted by host):\n| a | b |")) << user;
  EXPECT_TRUE(user.ends_with("\n\nHost action catalog:\n[]")) << user;
  EXPECT_EQ(body["response_format"], json({{"type", "json_object"}}));
  EXPECT_EQ(body["max_tokens"], 6000);
  EXPECT_EQ(body["temperature"], 0.0);
}

// The fenced JSON is valid inside its fence, so this pins that the composer does not unwrap
// Markdown. The aborted run is still eligible, and the failure event carries an errorCode where
// the ready event has a documentHash.
TEST_F(ComposerTest, AFencedReplyEndsInAFailedArtifactWithItsAuditAndEvent) {
  session("s1");
  message("m1", "s1", "assistant", "a | b | c\nd | e | f");
  run("r1", "s1", "m1", "aborted");
  reply_with("```json\n" + json{{"eligible", true}, {"title", "x"}, {"document", genui_summary_document()}}.dump() + "\n```");
  const std::string id = compose("s1", "m1")["artifact"]["id"];
  auto failed = settled_artifact(id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["title"], "工作台不可用");
  EXPECT_EQ(failed["summary"], "composer_failed");
  EXPECT_EQ(failed["document"]["root"]["props"]["body"], "工作台生成失败，原始任务结果仍可正常使用");
  ASSERT_TRUE(eventually([&] { return !events("ui-artifact:changed").empty(); }));
  EXPECT_EQ(events("ui-artifact:changed").front(),
            json({{"artifactId", id}, {"errorCode", "composer_failed"}, {"sessionId", "s1"}, {"status", "failed"}}));
  EXPECT_EQ(scalar("SELECT json_extract(detail, '$.error_code') FROM audit_log WHERE action = 'ui.composer.failed'"),
            "composer_failed");
  EXPECT_EQ(logs->with_message("UI composer failed without affecting assistant response").size(), 1u);
}

}  // namespace
}  // namespace orvane::generative_ui::testing
