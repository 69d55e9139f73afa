// Runs on the managed route through the real agent and the dispatcher, with
// the loopback cloud as the model proxy: the session's headers and the
// account's current token on every model call, and the release check of the
// managed model with its transient token.
#include <gtest/gtest.h>

#include <thread>

#include "agent_runtime/binding_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"

namespace orvane::agent_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using fakes::FakeLlmProvider;

// Token counts the scripted model reports: prompt_tokens 10 comes back as inputTokens 10 in the
// run's summary, completion_tokens 5 as outputTokens 5. A reply streamed without them fails the
// canary's contract.
const json kUsage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};

// Fixture pairing the real agent with the loopback cloud. Tests script the model's replies on the
// cloud, then compare what reached it (model_calls) with what was stored (scalar).
class ManagedRunTest : public testing::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    use_real_agent();
  }

  std::vector<http::ServerRequest> model_calls() { return cloud.requests("POST", "/v1/chat/completions"); }

  // The suffix n keeps message ids distinct between runs of one session. The assistant id also
  // names the row the reply is stored in: n = "1" gives 1700000000000-a1.
  json run_request(const std::string& session, const std::string& prompt, const std::string& n) {
    return {{"request",
             {{"sessionId", session},
              {"prompt", prompt},
              {"modelRoute", managed_route()},
              {"clientUserMessageId", "1700000000000-u" + n},
              {"clientAssistantMessageId", "1700000000000-a" + n}}}};
  }

  std::string scalar(const std::string& sql) { return f.providers.scalar(sql); }
};

TEST_F(ManagedRunTest, AManagedRunCarriesTheSessionAndTheAccountsCurrentToken) {
  // One scripted reply serves both runs, since the last one repeats. Its two pieces must be joined
  // in the stored message: "Hel" and "lo" become "Hello".
  cloud.on("POST", "/v1/chat/completions", FakeLlmProvider::chat_stream({"Hel", "lo"}, {}, kUsage));
  chat_session("chat-m");
  ASSERT_TRUE(bind("chat-m").ok);
  auto started = call("agent_runtime_run", run_request("chat-m", "hi", "1"));
  ASSERT_TRUE(started.ok) << started.value;
  auto settled = wait_settled(started.value["executionId"]);
  EXPECT_EQ(settled["event"]["status"], "completed");
  EXPECT_EQ(settled["event"]["summary"]["usage"]["inputTokens"], 10);
  EXPECT_EQ(settled["event"]["summary"]["usage"]["outputTokens"], 5);
  EXPECT_EQ(scalar("SELECT content FROM chat_messages WHERE id = '1700000000000-a1'"), "Hello");

  // The account's token is refreshed while the session stays bound to the same agent.
  const int pid = pid_of("chat-m");
  // The first run has settled by now, so its model call already went out with dev-token-1. The
  // changed settings go back through update, and the session is not bound again.
  auto settings = f.providers.config->get();
  settings.device_token = "dev-token-2";
  ASSERT_TRUE(f.providers.run(f.providers.config->update(settings)).has_value());
  auto again = call("agent_runtime_run", run_request("chat-m", "again", "2"));
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(wait_settled(again.value["executionId"])["event"]["status"], "completed");
  // An unchanged pid rules out a restart as the way the second call got the new token.
  EXPECT_EQ(pid_of("chat-m"), pid);

  auto calls = model_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization").value_or(""), "Bearer dev-token-1");
  EXPECT_EQ(calls[1].header("Authorization").value_or(""), "Bearer dev-token-2");
  for (const auto& posted : calls) {
    EXPECT_EQ(posted.header("x-orvane-session-id").value_or(""), "chat-m");
    EXPECT_EQ(posted.header("x-orvane-client-surface").value_or(""), "agent_runtime");
  }
}

TEST_F(ManagedRunTest, TheReleaseCanaryProbesTwiceWithTheTransientToken) {
  // Both probes get this same reply, reasoning included, so only the probe with thinking on is
  // checked for a reasoning event below.
  cloud.on("POST", "/v1/chat/completions", FakeLlmProvider::chat_stream({"Ready", "."}, {"Thinking", "..."}, kUsage));
  auto summary = run(service::AgentRuntimeService::run_release_managed_model_canary(service(), "smoke-token-1"));
  ASSERT_TRUE(summary) << summary.error().display();
  auto report = service::to_json(*summary);
  EXPECT_EQ(report["model"], "deepseek-v4-flash");
  std::vector<std::string> members;
  for (const auto& item : report["thinkingOn"].items()) members.push_back(item.key());
  // The order is part of the expectation: an object that sorted its keys, as a plain
  // nlohmann::json does, would put durationMs first.
  EXPECT_EQ(members, (std::vector<std::string>{"nonEmptyAnswer", "usagePresent", "reasoningEventPresent", "durationMs"}));
  for (const auto* probe : {&summary->thinking_off, &summary->thinking_on}) {
    EXPECT_TRUE(probe->non_empty_answer);
    EXPECT_TRUE(probe->usage_present);
  }
  EXPECT_TRUE(summary->thinking_on.reasoning_event_present);

  auto calls = model_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].body.find("Reply with a short confirmation that the service is ready."), std::string::npos);
  EXPECT_NE(calls[1].body.find("Compute 17 + 25 and reply with the result."), std::string::npos);
  EXPECT_EQ(json::parse(calls[0].body)["model"], "deepseek-v4-flash");
  for (const auto& posted : calls) EXPECT_EQ(posted.header("Authorization").value_or(""), "Bearer smoke-token-1");

  // Two sessions, each unbound again; the token was never stored and is gone from the cache.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_sessions WHERE adapter_kind = 'agent'"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE status = 'settled'"), "2");
  EXPECT_EQ(run(service()->control_server_count()), 0u);
  // The bound account's dev-token-1 is not put back either: after the canary the settings hold no
  // token at all.
  EXPECT_FALSE(f.providers.config->get().device_token);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_config WHERE config LIKE '%smoke-token-1%'"), "0");
}

TEST(ManagedModelCanaryReport, IsWrittenInItsMemberOrder) {
  // The two probes use opposite flags and different durations, so a swapped member or probe would
  // show in the text. For thinkingOff, {true, false, true, 12} becomes an answer, no usage, a
  // reasoning event and 12 ms.
  const service::ManagedModelCanarySummary summary{"m", {true, false, true, 12}, {false, true, false, 0}};
  EXPECT_EQ(service::to_json(summary).dump(), R"({"model":"m","thinkingOff":{"nonEmptyAnswer":true,"usagePresent":false,"reasoningEventPresent":true,"durationMs":12},"thinkingOn":{"nonEmptyAnswer":false,"usagePresent":true,"reasoningEventPresent":false,"durationMs":0}})");
}

TEST_F(ManagedRunTest, TheReleaseCanaryFailsOnABlankTokenABrokenContractOrNoSettlement) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<fakes::Reply> reply;
    std::string error;
    // Sessions the case adds, which tells how far the canary got: 0 when the token is refused up
    // front, 1 when the first probe fails, 2 when the first passes and the second fails. A reply
    // without reasoning gives 2, because only the second probe demands it.
    int new_sessions;
    // How long the probe waits for its run: only a run that never settles waits it out.
    std::chrono::milliseconds settle = 60s;
  };
  // The blank token has to come first: it expects dev-token-1 still in the settings, and each
  // later case leaves them without a token. In the last case the reply hangs for 10 s against a
  // 200 ms wait, so the wait runs out first.
  const std::vector<Case> cases = {
      {"blank token", " \t ", std::nullopt, "登录状态已失效", 0},
      {"no usage", "smoke-token-1", FakeLlmProvider::chat_stream({"Ready"}, {"Thinking"}),
       "managed model release canary did not satisfy the response contract", 1},
      {"no reasoning when it is required", "smoke-token-1", FakeLlmProvider::chat_stream({"Ready"}, {}, kUsage),
       "managed model release canary did not satisfy the response contract", 2},
      {"no settlement", "smoke-token-1", fakes::FakeCloud::hang(10s), "managed model release canary timed out", 1,
       200ms},
  };
  // Scripted answers are taken in order, the last one repeating: each case
  // adds the one its probes get.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh limits for each case, so that a shortened wait does not carry over to the next one.
    auto limits = service::RunLimits{};
    limits.canary_settle = c.settle;
    service()->set_run_limits(limits);
    if (c.reply) cloud.on("POST", "/v1/chat/completions", *c.reply);
    // The database and the recorded calls are shared by all cases, so each is judged by the
    // difference it makes and not by totals.
    const auto sessions_before = std::stoi(scalar("SELECT COUNT(*) FROM chat_sessions"));
    const auto calls_before = model_calls().size();
    auto summary = run(service::AgentRuntimeService::run_release_managed_model_canary(service(), c.token));
    ASSERT_FALSE(summary);
    const auto& error = summary.error();
    // Not every error fills in a detail; the display text stands in when it is empty.
    EXPECT_EQ(error.detail().empty() ? error.display() : error.detail(), c.error);
    EXPECT_EQ(std::stoi(scalar("SELECT COUNT(*) FROM chat_sessions")) - sessions_before, c.new_sessions);
    if (!c.reply) {
      EXPECT_EQ(model_calls().size(), calls_before);
      EXPECT_EQ(f.providers.config->get().device_token, "dev-token-1") << "a blank token is never set";
    } else {
      EXPECT_FALSE(f.providers.config->get().device_token);
    }
  }
}

}  // namespace
}  // namespace orvane::agent_runtime
