// Idle agent processes with the real agent ("agent-runtime" of the build) on
// an own-key route against a loopback model: conversations used in turn keep
// at most the kept count of agents alive, an agent idle past the limit stops
// once its run has settled, and a stopped conversation's next bind and run
// resume its session file with the model it had.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_runtime/binding_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::BindingTest;

class IdleAgentTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    use_real_agent();
    llm::provider::UpsertProviderAccountRequest account{
        "acct-idle", "openai_compatible", "Local", "api_key", {{"baseUrl", llm.url("/v1")}}, {{"apiKey", "sk-idle-1"}},
        true};
    ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
    f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-idle'");
  }

  void limit(std::chrono::steady_clock::duration idle_stop, std::size_t keep) {
    service::RunLimits limits;
    limits.idle_stop = idle_stop;
    limits.idle_keep = keep;
    service()->set_run_limits(limits);
  }

  // Binds the conversation and runs one prompt on it to its settlement; the
  // pid of its agent.
  int converse(const std::string& session, const std::string& prompt) {
    if (f.providers.scalar("SELECT COUNT(*) FROM chat_sessions WHERE id = '" + session + "'") == "0")
      chat_session(session);
    auto bound = bind(session, {{"modelRoute", route}});
    EXPECT_TRUE(bound.ok) << bound.value;
    const std::string id = std::to_string(++messages);
    json request = {{"sessionId", session},
                    {"prompt", prompt},
                    {"modelRoute", route},
                    {"clientUserMessageId", "1700000000000-u" + id},
                    {"clientAssistantMessageId", "1700000000000-a" + id},
                    {"thinkingLevel", "off"}};
    auto started = call("agent_runtime_run", {{"request", request}});
    EXPECT_TRUE(started.ok) << started.value;
    const auto execution = started.value.value("executionId", "");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!settled(execution) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(settled(execution)) << session;
    return pid_of(session);
  }

  bool settled(const std::string& execution) {
    for (const auto& payload : f.events_named("agent:event"))
      if (payload["executionId"] == execution && payload["event"]["kind"] == "settled") return true;
    return false;
  }

  bool bound(const std::string& session) { return run(service()->require_binding(session)).has_value(); }

  // The proportional set size of the process in kB, from the kernel's roll-up.
  static long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    return 0;
  }

  fakes::FakeLlmProvider llm{harness.runtime().executor()};
  json route = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", "acct-idle"},
                {"modelId", "m1"}};
  int messages = 0;
};

TEST_F(IdleAgentTest, ConversationsUsedInTurnKeepAtMostTheKeptCountAliveAndComeBackWithTheirSession) {
  llm.on_chat(fakes::FakeLlmProvider::chat_stream({"Noted"}));
  limit(std::chrono::hours(1), 3);
  std::vector<std::pair<std::string, int>> agents;
  constexpr int kConversations = 10;
  for (int n = 1; n <= kConversations; ++n) {
    const std::string session = "chat-" + std::to_string(n);
    agents.emplace_back(session, converse(session, "remember the word kiwi-" + std::to_string(n)));
    run(service()->stop_idle_agents());
    int alive_count = 0;
    long pss = 0;
    for (const auto& [name, pid] : agents) {
      if (!alive(pid)) continue;
      ++alive_count;
      pss += pss_kb(pid);
    }
    EXPECT_LE(alive_count, 3) << "after " << n << " conversations";
    std::printf("after %d conversations: %d agents alive, %ld kB PSS together\n", n, alive_count, pss);
  }
  // All but the three used last went, with their bindings and control servers.
  for (int n = 1; n <= kConversations; ++n) {
    EXPECT_EQ(alive(agents[n - 1].second), n > kConversations - 3) << n;
    EXPECT_EQ(bound(agents[n - 1].first), n > kConversations - 3) << n;
  }
  EXPECT_EQ(run(service()->control_server_count()), 3u);
  const auto row = f.providers.scalar("SELECT id || '/' || runtime_session_path FROM agent_sessions "
                                      "WHERE chat_session_id = 'chat-1'");

  // Back to the first conversation: a new agent on the same session file,
  // whose model gets the earlier exchange.
  const auto requests_before = llm.requests().size();
  const int again = converse("chat-1", "which word?");
  EXPECT_NE(again, agents[0].second);
  EXPECT_TRUE(alive(again));
  ASSERT_GT(llm.requests().size(), requests_before);
  const auto body = json::parse(llm.requests().back().body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_NE(body["messages"].dump().find("remember the word kiwi-1"), std::string::npos) << body["messages"].dump();
  EXPECT_EQ(f.providers.scalar("SELECT id || '/' || runtime_session_path FROM agent_sessions "
                               "WHERE chat_session_id = 'chat-1'"),
            row);
  EXPECT_EQ(f.providers.scalar("SELECT llm_model FROM chat_sessions WHERE id = 'chat-1'"), "m1");
}

TEST_F(IdleAgentTest, AnAgentIdlePastTheLimitStopsOnceItsRunHasSettled) {
  // The reply takes a while, so the sweep below falls inside the run.
  llm.on_chat(fakes::FakeLlmProvider::chat_stream({"a", "b", "c", "d"}, {}, nullptr, 300ms));
  limit(0s, 3);
  chat_session("chat-a");
  ASSERT_TRUE(bind("chat-a", {{"modelRoute", route}}).ok);
  const int pid = pid_of("chat-a");
  json request = {{"sessionId", "chat-a"},     {"prompt", "hi"},
                  {"modelRoute", route},       {"clientUserMessageId", "1700000000000-ua"},
                  {"clientAssistantMessageId", "1700000000000-aa"}, {"thinkingLevel", "off"}};
  auto started = call("agent_runtime_run", {{"request", request}});
  ASSERT_TRUE(started.ok) << started.value;
  run(service()->stop_idle_agents());
  EXPECT_TRUE(alive(pid)) << "stopped while its run was going";
  EXPECT_TRUE(bound("chat-a"));
  const auto execution = started.value.value("executionId", "");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!settled(execution) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(settled(execution));

  run(service()->stop_idle_agents());
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(bound("chat-a"));
  EXPECT_EQ(run(service()->control_server_count()), 0u);
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE id = '1700000000000-aa'"), "abcd");
  // The row stays for the next bind, as after an exit.
  EXPECT_EQ(f.providers.scalar("SELECT COUNT(*) FROM agent_sessions WHERE chat_session_id = 'chat-a'"), "1");
}

}  // namespace
}  // namespace orvane::agent_runtime
