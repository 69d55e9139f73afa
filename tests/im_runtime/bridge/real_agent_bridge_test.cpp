// A prompt through the bridge on the real agent: the build's host.mjs on the
// managed Node runtime, an own-key route to the loopback fake model provider,
// and the poller following the run's events from the real broadcasts up to
// "settled", after which the session is free again. Fails, never skips, when
// the agent resources are missing.
#include <gtest/gtest.h>

#include "agent_runtime/binding_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "im_runtime/bridge/bridge_test_support.hpp"

namespace orvane::im_runtime::bridge {
namespace real_agent_bridge_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Joins the agent binding harness to a bridge of its own. It reuses the raw client helpers but not
// BridgeFixture, whose agent is scripted.
class RealAgentBridgeTest : public agent_runtime::testing::BindingTest {
 protected:
  testing::Answer post(std::string_view path, const json& body) {
    return testing::parse_answer(testing::send_raw(port_, testing::request_text("POST", path, body.dump(), handle_->token())));
  }

  // No limits are passed, so the bridge runs with its defaults and an idle poll may wait 25 s.
  // Called from the test body, once the account is in place.
  void start_bridge() {
    auto& p = f.providers;
    auto started = start_agent_bridge(harness.runtime().executor(),
                                      {service_runtime(service()), p.storage, p.service, p.config,
                                       p.dir.path() / "im-runtime" / "data"});
    ASSERT_TRUE(started) << started.error().display();
    handle_ = *started;
    port_ = handle_->port();
  }

  // The bridge goes first because it works on the service and providers that the base class tears
  // down.
  void TearDown() override {
    if (handle_) run(handle_->shutdown());
    BindingTest::TearDown();
  }

  std::shared_ptr<ImAgentBridgeHandle> handle_;
  std::uint16_t port_ = 0;
};

TEST_F(RealAgentBridgeTest, APromptRunsOnTheAgentAndThePollerFollowsItToSettled) {
  use_real_agent();
  fakes::FakeLlmProvider llm{harness.runtime().executor()};
  llm.on_chat(fakes::FakeLlmProvider::chat_stream({"你", "好"}, {}, nullptr, 100ms));
  llm::provider::UpsertProviderAccountRequest account{
      "acct-im", "openai_compatible", "Local", "api_key", {{"baseUrl", llm.url("/v1")}}, {{"apiKey", "sk-im-1"}}, true};
  ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
  // The status is written straight into the row; the test makes no verification call.
  f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-im'");
  start_bridge();

  auto created = post("/v1/acp/session/new", json::object());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session = created.result()["sessionId"];
  llm::provider::ModelRoute route{llm::provider::LlmAccessMode::Byok, "openai_compatible", "acct-im", "m1"};
  // The route is stored per session, so it can be set only once the session exists, and it must be
  // there before the prompt resolves it.
  ASSERT_TRUE(f.providers.run(f.providers.service->update_session_route(session, route)).has_value());
  // Taken before the prompt, so that even the run's first event lies after it.
  const std::uint64_t start = post("/v1/acp/events/cursor", {{"sessionId", session}}).result()["cursor"];

  auto prompted = post("/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", "  hi  "}});
  ASSERT_EQ(prompted.status, 200) << prompted.body;
  const std::string execution = prompted.result()["executionId"];

  std::vector<json> events;
  std::uint64_t after = start;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Stops at the first batch that ends in "settled". The deadline is checked between polls, so a
  // waiting poll can carry the loop somewhat past the 120 s.
  while (std::chrono::steady_clock::now() < deadline &&
         (events.empty() || events.back()["payload"]["event"]["kind"] != "settled")) {
    auto polled = post("/v1/acp/events", {{"sessionId", session}, {"executionId", execution}, {"after", after}});
    ASSERT_EQ(polled.status, 200) << polled.body;
    EXPECT_FALSE(polled.result()["gap"]);
    // result() returns by value, so the loop needs this named copy: a range taken from a part of
    // the temporary could outlive it.
    const json result = polled.result();
    for (const auto& e : result["events"]) {
      // Compared with the previous event's cursor, which demands a strictly rising order within a
      // batch and from one poll to the next, and so rules out repeats.
      EXPECT_GT(e["cursor"].get<std::uint64_t>(), after);
      after = e["cursor"];
      events.push_back(e);
    }
    // The answer's cursor is the last event's, or the position sent when the poll came back empty.
    EXPECT_EQ(polled.result()["cursor"], after);
  }
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  ASSERT_EQ(last["payload"]["event"]["kind"], "settled") << last.dump();
  EXPECT_EQ(last["payload"]["event"]["status"], "completed");
  EXPECT_EQ(last["source"], "agent");
  bool streamed = false;
  for (const auto& e : events) {
    // The poll named the execution, so events of another run or session would be a filter error.
    EXPECT_EQ(e["payload"]["executionId"], execution);
    EXPECT_EQ(e["payload"]["sessionId"], session);
    streamed = streamed || e["payload"]["event"]["kind"] == "message";
  }
  // At least one message event must have come through; a run that settled without any output would
  // fail here.
  EXPECT_TRUE(streamed);
  // The prompt was sent as "  hi  " and is stored trimmed.
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE session_id = '" + session +
                               "' AND role = 'user'"),
            "hi");
  // The two streamed pieces are stored joined as one message.
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE session_id = '" + session +
                               "' AND role = 'assistant'"),
            "你好");
  // The settled run no longer holds the session.
  EXPECT_EQ(post("/v1/acp/session/cancel", {{"sessionId", session}}).code(), "im_acp_no_active_run");
  // With no start pending there is nothing to abort, and no permission requests are cancelled
  // either.
  EXPECT_EQ(post("/v1/acp/session/abort-start", {{"sessionId", session}}).result(),
            (json{{"aborted", false}, {"cancelledPermissions", 0}}));
  // The agent ran in the "default" mode: sensitive steps ask.
  auto binding = run(service()->require_binding(session));
  ASSERT_TRUE(binding) << binding.error().display();
  // The session was never given a mode, so this is what the bridge binds by default.
  EXPECT_EQ(binding->permission_mode, chat::ChatPermissionMode::Default);
  EXPECT_EQ(binding->response_locale, "zh-CN");
}

}  // namespace real_agent_bridge_test
}  // namespace orvane::im_runtime::bridge
