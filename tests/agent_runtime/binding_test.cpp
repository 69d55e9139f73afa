// Session binding and the session, provider and model commands through the
// dispatcher: the real agent for reuse, replacement and the launch
// environment; the scripted stand-in for the answers the real agent cannot be
// made to give (a run under way, a refused model, odd entries and trees);
// stored rows for the binding read after a restart; the exit path.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>

#include "agent_runtime/binding_test_support.hpp"
#include "agent_runtime/control_client.hpp"
#include "app/lifecycle.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/provider/catalog.hpp"
#include "mcp/import/document.hpp"
#include "mcp/market/catalog.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/switches.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tools/handler.hpp"
#include "tools/mcp_install/install_tools.hpp"
#include "util/sha256.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BindingTest;

// The accept loop removes its socket file shortly after the server is dropped.
bool removed_soon(const fs::path& path) {
  return orvane::testing::eventually([&] { return !fs::exists(path); });
}

// Both halves are needed: find_first_not_of also gives npos for an empty string, so the length
// test is what refuses "". Upper-case hex digits are refused too; 64 lower-case digits are 32
// bytes written in hex.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The helpers here look past the service's answers: they read the database directly, so a test can
// hold what was answered against what was stored, or put a tool of its own in the registry that
// the agents are offered.
class SessionBindingTest : public BindingTest {
 protected:
  // Counts every write of the agent_sessions table.
  void count_row_writes() {
    // One row goes into row_writes for each row inserted or updated, so the count also catches an
    // update that leaves the values as they were. Deletes have no trigger. The count starts when
    // the triggers are made, so call this before the bind to be measured, and once per database,
    // since CREATE TABLE fails on a second call.
    f.providers.exec(
        "CREATE TABLE row_writes (n INTEGER); "
        "CREATE TRIGGER count_insert AFTER INSERT ON agent_sessions BEGIN INSERT INTO row_writes VALUES (1); END; "
        "CREATE TRIGGER count_update AFTER UPDATE ON agent_sessions BEGIN INSERT INTO row_writes VALUES (1); END;");
  }
  // The count comes back as text, so callers compare it with "1", not 1.
  std::string row_writes() { return f.providers.scalar("SELECT COUNT(*) FROM row_writes"); }
  // A tool "cap.<name>" through the capability registration, as host tools arrive.
  bool register_tool(std::string name, tools::ToolSource source, bool read_only, tools::ToolHandler handler) {
    // The name is used four times below, so it is copied here, not moved. The fields of the tool
    // that the registration repeats have to be read before the tool itself is moved into the call
    // at the end.
    tools::RegisteredTool tool;
    tool.name = name;
    tool.category = tools::capability::ToolCapabilityCategoryV1::Mcp;
    tool.source = std::move(source);
    tool.description = "the " + name + " tool";
    tool.parameters = json{{"type", "object"}};
    tool.handler = std::move(handler);
    tools::capability::ToolCapabilityRegistrationV1 registration;
    registration.capability_id = "cap." + name;
    registration.capability_version = "1";
    registration.source.category = tool.category;
    registration.runtime.kind = "test";
    registration.safety.read_only = read_only;
    // Reduced to a bool so that tests can assert on it directly; the error itself is dropped.
    return run(f.registry->register_capability(std::move(tool), std::move(registration))).has_value();
  }
  // COALESCE turns a NULL model into '', so a chat without a stored model reads as an empty
  // string.
  std::string chat_route_model(const std::string& session) {
    return f.providers.scalar("SELECT COALESCE(llm_model, '') FROM chat_sessions WHERE id = '" + session + "'");
  }
};

// Follows one chat through four binds: the first starts an agent, an identical one must change
// nothing at all, and two more each differ from the bind before them in one setting and must each
// replace the process.
TEST_F(SessionBindingTest, RealAgentIsReusedWhileNothingChangesAndReplacedWhenLocaleOrModeDoes) {
  use_real_agent();
  chat_session("chat-a");
  // Installed ahead of the first bind, so that bind's own insert is the "1" expected after the
  // second one. A reuse that touched the row, even just to refresh its time, would make it 2.
  count_row_writes();

  auto first = bind("chat-a");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["status"], "ready");
  EXPECT_EQ(first.value["modelRoute"], managed_route());
  EXPECT_EQ(first.value["boundAt"], first.value["lastUsedAt"]);
  EXPECT_TRUE(first.value["snapshotId"].get<std::string>().starts_with("snapshot:"));
  const int pid = pid_of("chat-a");
  ASSERT_TRUE(alive(pid));

  // The same request again. The whole answer is compared, lastUsedAt included, so reuse must not
  // move the timestamps either; the process id and the write count then show that neither the
  // agent nor the row was touched.
  auto again = bind("chat-a");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(pid_of("chat-a"), pid);
  EXPECT_EQ(row_writes(), "1");
  EXPECT_EQ(chat_route_model("chat-a"), "orvane-model");

  // The launch environment of a managed route; no mode given means full access.
  auto env = environment_of(pid);
  // Compared as raw text, so spacing counts as well as content. On the managed route the account
  // map carries a fixed marker in place of an account id, and the own-key configuration is an
  // empty object.
  EXPECT_EQ(env["ORVANE_PROVIDER_ACCOUNT_MAP"], R"({"orvane":"__orvane_managed__"})");
  EXPECT_EQ(env["ORVANE_PROVIDER_CONFIGS"], "{}");
  auto managed = json::parse(env["ORVANE_MANAGED_PROVIDER_CONFIG"]);
  EXPECT_EQ(managed["headers"]["x-orvane-session-id"], "chat-a");
  EXPECT_EQ(managed["baseUrl"], cloud.base_url() + "/v1");
  EXPECT_EQ(env["ORVANE_RESPONSE_LOCALE"], "en-US");
  EXPECT_EQ(env["ORVANE_PERMISSION_MODE"], "full_access");
  EXPECT_FALSE(env.contains("ORVANE_AGENT_SESSION_PATH"));
  // Every variable is searched, not just the managed configuration, because the cloud token could
  // also slip in through a URL or a header nested in JSON text. The variable's name is printed
  // when one contains it.
  for (const auto& [name, value] : env) EXPECT_EQ(value.find("dev-token-1"), std::string::npos) << name;
  EXPECT_TRUE(is_hex64(env["ORVANE_AGENT_CONTROL_TOKEN"]));

  struct Change {
    const char* name;
    json extra;
    const char* variable;
    const char* expected;
  };
  // Each change is laid over a fresh request, not over the previous one. The second row therefore
  // repeats zh-CN: left out, the locale would fall back to en-US, two settings would differ at
  // once, and the test could no longer tell that the mode alone forces a replacement.
  const Change changes[] = {
      {"locale", {{"responseLocale", "zh-CN"}}, "ORVANE_RESPONSE_LOCALE", "zh-CN"},
      {"mode", {{"responseLocale", "zh-CN"}, {"permissionMode", "default"}}, "ORVANE_PERMISSION_MODE", "default"},
  };
  int previous = pid;
  // After each step the new process becomes the one to compare with. The old one must be dead by
  // the time the bind has answered: nothing here waits for it.
  for (const auto& change : changes) {
    auto replaced = bind("chat-a", change.extra);
    ASSERT_TRUE(replaced.ok) << change.name << replaced.value;
    const int next = pid_of("chat-a");
    EXPECT_NE(next, previous) << change.name;
    EXPECT_FALSE(alive(previous)) << change.name;
    EXPECT_EQ(environment_of(next)[change.variable], change.expected) << change.name;
    previous = next;
  }
  // Three agents have run by now. One control server and one row show that a replacement takes
  // over its predecessor's place instead of adding to it.
  EXPECT_EQ(run(service()->control_server_count()), 1u);
  EXPECT_EQ(f.providers.scalar("SELECT COUNT(*) FROM agent_sessions"), "1");
}

// The suite shares its data folder: the plugin and its projections go when the test does.
struct BindingPluginCleanup {
  fs::path data;
  // Runs on every way out of the test, including an early return from a failed ASSERT. The
  // error_code overloads keep remove_all from throwing out of a destructor, and a folder that was
  // never made is not an error for it.
  ~BindingPluginCleanup() {
    std::error_code ec;
    fs::remove_all(plugin_market::installed_plugins_root(data), ec);
    fs::remove_all(data / "plugin-runtime", ec);
  }
};

// The two binds send the same request; only the installed plugins differ between them. The service
// has to notice that by itself, through the snapshot hash, and start a new agent.
TEST_F(SessionBindingTest, EnablingAPluginStartsANewAgentWithItsProjectedSkills) {
  namespace pm = plugin_market;
  // Declared first, so it is destroyed after the other locals of this test, and the folders go
  // last.
  BindingPluginCleanup cleanup{data_dir_};
  use_real_agent();
  chat_session("chat-p");
  auto before = bind("chat-p");
  ASSERT_TRUE(before.ok) << before.value;
  const int pid = pid_of("chat-p");

  // The plugin is recorded as disabled and then switched on through set_enabled, so the test goes
  // through the switch itself instead of writing an enabled record by hand.
  auto lock = pm::testing::market_lock("bound", "1.0.0");
  lock.plugin_id = "bound@m";
  lock.enabled = false;
  lock.components = {{pm::PluginComponentKind::Skill, "./skills/", 1, false}};
  const std::string skill = "---\nname: bound-skill\ndescription: A plugin's skill.\n---\nUse it.\n";
  const std::string relative = "skills/bound-skill/SKILL.md";
  pm::testing::write_market_file(pm::installed_plugins_root(data_dir_) / "bound" / relative, skill);
  // The digest and the size are taken from the same string that was written to disk, so the record
  // describes the file exactly. Change the skill text in one place and both follow.
  lock.files.push_back({relative, util::sha256_hex(skill), skill.size()});
  pm::testing::install_market_lock(data_dir_, lock);
  ASSERT_TRUE(pm::set_enabled(data_dir_, "bound@m", true));

  auto after = bind("chat-p");
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_NE(after.value["snapshotSha256"], before.value["snapshotSha256"]);
  const int next = pid_of("chat-p");
  EXPECT_NE(next, pid);
  auto paths = json::parse(environment_of(next)["ORVANE_ADDITIONAL_SKILL_PATHS"]);
  // The expected shape is <data>/plugin-runtime/bound/<16 characters>/skills. For such a path the
  // filename is "skills", the parent's filename is the 16-character folder, and the parent's
  // parent is the plugin's own folder. That middle name is checked by length alone, since the test
  // does not work out its value.
  const auto projected = std::ranges::find_if(paths, [&](const json& path) {
    const fs::path place = path.get<std::string>();
    return place.filename() == "skills" && place.parent_path().parent_path() == data_dir_ / "plugin-runtime" / "bound" &&
           place.parent_path().filename().string().size() == 16;
  });
  EXPECT_NE(projected, paths.end()) << paths.dump();
}

// Both agents run at the same time, one on the managed route and one on the user's own key, so
// that their environments can be set side by side.
TEST_F(SessionBindingTest, TwoSessionsGetTheirOwnEndpointsAndOwnKeyRoutesTheirProviderEntry) {
  use_real_agent();
  chat_session("chat-m");
  chat_session("chat-k");
  llm::provider::UpsertProviderAccountRequest account{
      "acct-k", "openai_compatible", "Local", "api_key", {{"baseUrl", "http://127.0.0.1:9/v1"}},
      {{"apiKey", "sk-local-1"}}, true};
  ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
  // The status is written straight into the table, which makes the account count as verified
  // without any check against the provider.
  f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-k'");

  ASSERT_TRUE(bind("chat-m").ok);
  json own_key = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", "acct-k"},
                  {"modelId", "m1"}};
  auto bound = bind("chat-k", {{"modelRoute", own_key}});
  ASSERT_TRUE(bound.ok) << bound.value;

  auto managed_env = environment_of(pid_of("chat-m"));
  auto own_env = environment_of(pid_of("chat-k"));
  // Sharing either value would let one session's agent reach the control server of the other, so
  // address and token must both differ.
  EXPECT_NE(managed_env["ORVANE_AGENT_CONTROL_ENDPOINT"], own_env["ORVANE_AGENT_CONTROL_ENDPOINT"]);
  EXPECT_NE(managed_env["ORVANE_AGENT_CONTROL_TOKEN"], own_env["ORVANE_AGENT_CONTROL_TOKEN"]);
  EXPECT_TRUE(is_hex64(own_env["ORVANE_AGENT_CONTROL_TOKEN"]));
  EXPECT_TRUE(own_env["ORVANE_AGENT_CONTROL_ENDPOINT"].starts_with("unix://"));
  // An own-key route is the mirror image of the managed one: the account map names the real
  // account, the provider configuration holds the base URL and the chosen model, and the managed
  // configuration is absent altogether, not just empty.
  EXPECT_EQ(own_env["ORVANE_PROVIDER_ACCOUNT_MAP"], R"({"openai_compatible":"acct-k"})");
  auto configs = json::parse(own_env["ORVANE_PROVIDER_CONFIGS"]);
  EXPECT_EQ(configs["openai_compatible"]["baseUrl"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(configs["openai_compatible"]["models"][0]["id"], "m1");
  EXPECT_FALSE(own_env.contains("ORVANE_MANAGED_PROVIDER_CONFIG"));
  // The API key given to the account above must not show up in any variable; the environment names
  // the account by its id instead.
  for (const auto& [name, value] : own_env) EXPECT_EQ(value.find("sk-local-1"), std::string::npos) << name;
  // The || joins both columns into one value, and in SQL a NULL on either side makes the whole
  // NULL, so a missing provider or account fails this check as surely as a wrong one.
  EXPECT_EQ(f.providers.scalar("SELECT provider_id || '/' || account_id FROM agent_sessions WHERE chat_session_id = "
                               "'chat-k'"),
            "openai_compatible/acct-k");
  EXPECT_EQ(run(service()->control_server_count()), 2u);
}

// A message through the dispatcher: bound on an own-key route, the real
// agent's reply streams to the page in pieces and settles in the chat tables.
TEST_F(SessionBindingTest, ARunThroughTheRealAgentStreamsToThePageAndSettles) {
  using namespace std::chrono_literals;
  use_real_agent();
  fakes::FakeLlmProvider llm{harness.runtime().executor()};
  // Set before the run starts, because the agent may ask for the reply at once. The pieces "Hel"
  // and "lo" are expected in the chat table as one "Hello".
  llm.on_chat(fakes::FakeLlmProvider::chat_stream({"Hel", "lo"}, {}, nullptr, 100ms));
  chat_session("chat-run");
  llm::provider::UpsertProviderAccountRequest account{
      "acct-run", "openai_compatible", "Local", "api_key", {{"baseUrl", llm.url("/v1")}}, {{"apiKey", "sk-run-1"}},
      true};
  ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
  f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-run'");
  json route = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", "acct-run"},
                {"modelId", "m1"}};
  auto bound = bind("chat-run", {{"modelRoute", route}});
  ASSERT_TRUE(bound.ok) << bound.value;

  // The two client ids become the ids of the chat_messages rows, which is how the stored prompt
  // and reply are found at the end of the test.
  json request = {{"sessionId", "chat-run"},         {"prompt", "hi"},
                  {"modelRoute", route},             {"clientUserMessageId", "1700000000000-u1"},
                  {"clientAssistantMessageId", "1700000000000-a1"}, {"thinkingLevel", "off"}};
  auto started = call("agent_runtime_run", {{"request", request}});
  ASSERT_TRUE(started.ok) << started.value;

  std::vector<json> events;
  // Waits up to 600 × 50 ms, about 30 seconds. The list is rebuilt on each pass because
  // events_named gives everything so far, and the loop ends once the newest event is "settled". On
  // a timeout the loop simply runs out, and the assertions below then fail and print the last
  // event.
  for (int i = 0; i < 600; ++i) {
    events.clear();
    for (const auto& payload : f.events_named("agent:event")) events.push_back(json(payload));
    if (!events.empty() && events.back()["event"]["kind"] == "settled") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"]["kind"], "settled") << events.back().dump();
  EXPECT_EQ(events.back()["event"]["status"], "completed");
  // Just a lower bound: the test shows that the page saw the reply grow before it settled, but
  // does not fix how many updates the two pieces are turned into.
  int updates = 0;
  for (const auto& payload : events)
    if (payload["event"]["kind"] == "message" && payload["event"]["phase"] == "update") ++updates;
  EXPECT_GE(updates, 1);
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE id = '1700000000000-a1'"), "Hello");
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE id = '1700000000000-u1'"), "hi");
  // There is no WHERE here, so this relies on the run above being the only one in the table.
  EXPECT_EQ(f.providers.scalar("SELECT status FROM agent_runs"), "settled");
  ASSERT_FALSE(llm.requests().empty());
}

// Bad requests are stopped in two places: the argument reader refuses a wrong shape, the service
// refuses a wrong value. Each case says which of the two must act, and in the end neither may have
// started anything.
TEST_F(SessionBindingTest, RequestsAreCheckedBeforeAnythingStarts) {
  use_standin();
  chat_session("chat-r");
  // With reaches_service set, the request parses and message is the service's exact wording.
  // Without it, the reader refuses first and message stays unused.
  struct Case {
    const char* name;
    json request;
    bool reaches_service;
    std::string message;
  };
  // Made by editing a valid request, so the missing or added member is the one thing wrong with
  // it.
  json without_locale = bind_request("chat-r");
  without_locale.erase("responseLocale");
  json with_extra = bind_request("chat-r");
  with_extra["surprise"] = true;
  const Case cases[] = {
      {"lower-case locale", bind_request("chat-r", {{"responseLocale", "zh-cn"}}), true,
       "agent response locale must be zh-CN or en-US"},
      {"underscore locale", bind_request("chat-r", {{"responseLocale", "en_US"}}), true,
       "agent response locale must be zh-CN or en-US"},
      {"blank session", bind_request("  "), true, "invalid chat session id"},
      {"no locale", without_locale, false, ""},
      {"extra member", with_extra, false, ""},
  };
  for (const auto& c : cases) {
    auto answer = call("agent_session_bind", {{"request", c.request}});
    EXPECT_FALSE(answer.ok) << c.name;
    if (c.reaches_service) {
      // Through the dispatcher just the code is compared. The same request is then read and handed
      // to the service directly to see the detail text; that it reads at all shows that the
      // refusal came from the service, not from the argument reader.
      EXPECT_EQ(answer.value["code"], "OVX-CORE-9001") << c.name << answer.value;
      auto request = product::read_bind_request(c.request);
      ASSERT_TRUE(request) << c.name;
      auto direct = run(service::AgentRuntimeService::bind_session(service(), *request));
      ASSERT_FALSE(direct) << c.name;
      EXPECT_EQ(direct.error().detail(), c.message) << c.name;
    } else {
      EXPECT_EQ(answer.value["code"], "OVX-FILE-4003") << c.name << " is refused by the argument reader";
    }
  }
  // Checked once after all the cases: no agent received a command and no control server is left,
  // so each refusal came before the first side effect.
  EXPECT_TRUE(standin_commands().empty());
  EXPECT_EQ(run(service()->control_server_count()), 0u);
}

// Two ways for a route change to fail, with opposite results. While a run streams, the old agent
// must stay as it was; once the old agent has been given up, a new one that refuses its model must
// not leave half a session behind.
TEST_F(SessionBindingTest, AStreamingAgentBlocksTheChangeAndARefusedModelLeavesNothing) {
  use_standin();
  chat_session("chat-s");
  ASSERT_TRUE(bind("chat-s").ok);
  const int pid = pid_of("chat-s");

  scenario({{"live", {{"isStreaming", true}}}});
  auto other_model = bind_request("chat-s", {{"modelRoute", managed_route("other-model")}});
  auto request = product::read_bind_request(other_model);
  ASSERT_TRUE(request);
  auto refused = run(service::AgentRuntimeService::bind_session(service(), *request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "wait for the current Pi run to settle before changing route or plugins");
  // The agent was asked, not replaced. The last command it received is a get_state with its own id
  // prefix, so the decision rests on the agent's live answer, and the session still answers reads
  // afterwards.
  EXPECT_EQ(pid_of("chat-s"), pid);
  auto checks = standin_commands();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["type"], "get_state");
  EXPECT_TRUE(checks.back()["id"].get<std::string>().starts_with("settled-check-"));
  EXPECT_TRUE(call("agent_session_get_state", {{"sessionId", "chat-s"}}).ok);

  // Settled now; the new agent refuses the model: nothing of the session stays.
  scenario({{"on", {{"set_model", {{"success", false}}}}}});
  // The very request refused before. The new scenario no longer reports streaming, so the bind
  // gets past the settled check, ends the old agent and fails later, at set_model on the new one.
  auto rejected = run(service::AgentRuntimeService::bind_session(service(), *request));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().detail(), "Pi rejected official RPC command: set_model");
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(run(service()->require_binding("chat-s")));
  EXPECT_EQ(run(service()->control_server_count()), 0u);
  // The chat keeps the model of the last bind that worked; "other-model" must not be stored before
  // the agent has accepted it.
  EXPECT_EQ(chat_route_model("chat-s"), "orvane-model");
  // Each agent that got as far as choosing a model left one set_model in the log: the first from
  // the original bind, the second from the refused one. The second process must be gone as well,
  // although it never became a binding.
  std::vector<int> pids;
  for (const auto& command : standin_commands())
    if (command["type"] == "set_model") pids.push_back(command["pid"]);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(alive(pids.back()));
}

// Both binds are started before either is awaited. If they overlapped, each could find the session
// unbound and start an agent of its own.
TEST_F(SessionBindingTest, ConcurrentBindsOfOneSessionRunOneAfterTheOther) {
  use_standin();
  chat_session("chat-c");
  auto request = product::read_bind_request(bind_request("chat-c"));
  ASSERT_TRUE(request);
  // use_future lets the test thread block in get() while the coroutines run on the harness's
  // executor. The request is shared by both, so it has to outlive them; both futures are collected
  // before it goes out of scope.
  auto spawn_bind = [&] {
    return boost::asio::co_spawn(harness.runtime().executor(),
                                 service::AgentRuntimeService::bind_session(service(), *request),
                                 boost::asio::use_future);
  };
  auto first = spawn_bind();
  auto second = spawn_bind();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->bound_at, b->bound_at);
  EXPECT_EQ(a->runtime_session_id, b->runtime_session_id);
  // The set of process ids is the firmest proof: two starts could still carry the same bound time,
  // but they would leave two ids here.
  std::set<int> pids;
  for (const auto& command : standin_commands()) pids.insert(command["pid"].get<int>());
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(run(service()->control_server_count()), 1u);
}

// The unbind has to arrive in the middle of a bind. The outcome must be as if it had come
// afterwards: the bind succeeds and is then undone.
TEST_F(SessionBindingTest, AnUnbindWaitsForTheBindInProgress) {
  use_standin();
  chat_session("chat-u");
  // Holding back the answer to set_model for 1.5 seconds keeps the bind open long enough for the
  // unbind to be sent into it.
  scenario({{"on", {{"set_model", {{"delayMs", 1500}}}}}});
  auto request = product::read_bind_request(bind_request("chat-u"));
  ASSERT_TRUE(request);
  auto binding = boost::asio::co_spawn(harness.runtime().executor(),
                                       service::AgentRuntimeService::bind_session(service(), *request),
                                       boost::asio::use_future);
  // Gives the process id of the agent that received set_model, or 0 while there is none. No child
  // process has id 0, so it can stand for "not yet".
  auto set_model_sent = [&] {
    for (const auto& command : standin_commands())
      if (command["type"] == "set_model") return command["pid"].get<int>();
    return 0;
  };
  int pid = 0;
  // Without this wait the unbind could run first, find nothing to undo, and the bind would then
  // leave a live session behind. The process id is kept, because no binding remains afterwards to
  // look it up by.
  ASSERT_TRUE(orvane::testing::eventually([&] { return (pid = set_model_sent()) != 0; }));
  auto unbound = call("agent_session_unbind", {{"sessionId", "chat-u"}});
  ASSERT_TRUE(unbound.ok) << unbound.value;
  // The bind itself must report success. An unbind that did not wait would show up in the checks
  // below as a binding, a process or a control server still there.
  ASSERT_TRUE(binding.get());
  EXPECT_FALSE(run(service()->require_binding("chat-u")));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(run(service()->control_server_count()), 0u);
}

TEST_F(SessionBindingTest, ADeadProcessDoesNotBlockTheRebind) {
  use_standin();
  chat_session("chat-d");
  ASSERT_TRUE(bind("chat-d").ok);
  auto binding = run(service()->require_binding("chat-d"));
  ASSERT_TRUE(binding);
  const int pid = pid_of("chat-d");
  // The process is taken out through the supervisor, not through an unbind, so the service is not
  // told and may still hold a binding whose process has gone. Asking that process whether it has
  // settled cannot work, and must not stop the rebind.
  ASSERT_TRUE(run(sup().remove(binding->process_key)));
  EXPECT_FALSE(alive(pid));

  auto rebound = bind("chat-d");
  ASSERT_TRUE(rebound.ok) << rebound.value;
  EXPECT_TRUE(alive(pid_of("chat-d")));
  EXPECT_EQ(run(service()->control_server_count()), 1u);
}

// Two crashes. In the first the service gets time to clean up before the next bind; in the second
// the bind follows as soon as the death is noticed, and the late clean-up must not take the new
// process with it.
TEST_F(SessionBindingTest, ACrashedAgentLeavesNoBindingAndTheNextBindStartsAFreshOne) {
  use_standin();
  chat_session("chat-k");
  ASSERT_TRUE(bind("chat-k").ok);
  // Kept from before the crash, because the supervisor can be asked about the process by this key
  // after the binding is gone.
  const auto key = run(service()->require_binding("chat-k"))->process_key;
  const int pid = pid_of("chat-k");
  // SIGKILL cannot be caught, so the agent has no chance to announce its end; the service has to
  // learn of it from the process itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The clean-up runs by itself after the process dies, so the test polls for its result. No call
  // is made to the service to start it.
  EXPECT_TRUE(orvane::testing::eventually([&] { return !run(service()->require_binding("chat-k")); }));
  auto gone = run(service()->require_binding("chat-k"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail(), "agent session is not bound");
  // Both are read once, without waiting: by the time the binding has vanished, the process entry
  // and the control server are expected to be gone too.
  EXPECT_FALSE(run(sup().process(key)));
  EXPECT_EQ(run(service()->control_server_count()), 0u);

  ASSERT_TRUE(bind("chat-k").ok);
  const int fresh = pid_of("chat-k");
  EXPECT_NE(fresh, pid);
  EXPECT_TRUE(alive(fresh));
  EXPECT_EQ(run(service()->control_server_count()), 1u);

  // A rebind that wins the race with the dead process's clean-up keeps its new process.
  ASSERT_EQ(::kill(fresh, SIGKILL), 0);
  // Waits just until the supervisor stops calling the process ready, not until the binding
  // disappears. That leaves room for the bind below to come before the clean-up of the dead
  // process.
  EXPECT_TRUE(orvane::testing::eventually([&] { return !run(sup().is_ready(key)); }));
  ASSERT_TRUE(bind("chat-k").ok);
  const int third = pid_of("chat-k");
  // The dead process's clean-up is over once its event pump lets the service
  // go: held then by the fixture, the application state, this copy and the
  // new process's pump.
  EXPECT_TRUE(orvane::testing::eventually([&] { return service().use_count() <= 4; })) << service().use_count();
  // Checked after the old clean-up has finished. A clean-up that went by the session alone,
  // without looking at which process it belonged to, would have removed the third agent's binding
  // here.
  EXPECT_TRUE(run(service()->require_binding("chat-k")));
  EXPECT_EQ(pid_of("chat-k"), third);
  EXPECT_TRUE(alive(third));
  EXPECT_EQ(run(service()->control_server_count()), 1u);
}

// The page's yes to an agent's tool confirmation is what lets that one call
// run on the session's control server; nothing the agent sends does.
TEST_F(SessionBindingTest, AConfirmedToolRequestGrantsExactlyThatCall) {
  use_standin();
  // Atomic because the handler runs on the runtime's threads while the test thread reads the
  // count.
  std::atomic<int> runs{0};
  ASSERT_TRUE(register_tool("wipe", tools::ToolSource::mcp("files"), false,
                            tools::handler::make_handler([&](json) -> runtime::Task<Result<json>> {
                              runs.fetch_add(1);
                              co_return json("wiped");
                            })));
  // A tool that needs no consent but confirms a step of its own through the
  // host: the mark and the context id of the block the user confirmed.
  using Mark = std::pair<bool, std::optional<std::string>>;
  std::vector<Mark> marks;
  std::mutex marks_mutex;
  ASSERT_TRUE(register_tool(
      "stepped", tools::ToolSource::mcp("steps"), true,
      tools::handler::make_context_handler(
          [&](json, std::optional<tools::ToolRuntimeContext> context) -> runtime::Task<Result<json>> {
            // The lock guards the list between the runtime's threads and the test thread. Nothing
            // is awaited while it is held, so the coroutine cannot be suspended with the mutex
            // locked.
            std::lock_guard lock(marks_mutex);
            // A call without a context is recorded as {false, nullopt}, the same as one that
            // carries no approval.
            marks.emplace_back(context && context->approval_granted,
                               context ? context->approved_context_id : std::nullopt);
            co_return json("done");
          })));

  // One control connection per session: "chat-g" asks before every call,
  // "chat-h" runs calls without asking.
  std::map<std::string, testing::ControlClient> clients;
  std::map<std::string, json> listed;
  for (const auto& [chat, mode] : {std::pair<std::string, std::string>{"chat-g", "default"}, {"chat-h", "auto_review"}}) {
    chat_session(chat);
    ASSERT_TRUE(bind(chat, {{"permissionMode", mode}}).ok);
    auto env = environment_of(pid_of(chat));
    auto client = testing::ControlClient::connect(
        env["ORVANE_AGENT_CONTROL_ENDPOINT"].substr(std::string("unix://").size()), env["ORVANE_AGENT_CONTROL_TOKEN"]);
    ASSERT_TRUE(client);
    clients.emplace(chat, std::move(*client));
  }
  auto tools = clients.at("chat-g").request("tool.list");
  // Filed by name, because each call must send back the capability id and the schema hash from
  // this list. One listing, fetched through "chat-g", serves the calls of both sessions.
  for (const auto& t : tools["result"]["tools"]) listed[t["name"]] = t;
  ASSERT_TRUE(listed.contains("wipe") && listed.contains("stepped")) << tools;
  // Each call claims approvalGranted: true. That is the agent's own word, so a "forbidden" in the
  // checks below shows that the claim by itself counts for nothing.
  const auto call_tool = [&](const std::string& call_id, const std::string& name = "wipe",
                             const std::string& chat = "chat-g") {
    return clients.at(chat).request("tool.call", json{{"name", name},
                                                      {"callId", call_id},
                                                      {"capabilityId", listed[name]["capabilityId"]},
                                                      {"schemaHash", listed[name]["schemaHash"]},
                                                      {"approvalGranted", true},
                                                      {"arguments", json::object()}});
  };
  const auto ask = [&](const std::string& id, const std::string& call_id, const std::string& name = "wipe",
                       const std::string& chat = "chat-g", std::optional<std::string> context_id = std::nullopt) {
    json confirm = {{"type", "extension_ui_request"}, {"id", id},
                    {"method", "confirm"},            {"title", "Run " + name + "?"},
                    {"callId", call_id},              {"capabilityId", listed[name]["capabilityId"]},
                    {"schemaHash", listed[name]["schemaHash"]}};
    // Added just when given, so a plain confirmation and one for a host-approval block differ by
    // this member alone.
    if (context_id) confirm["contextId"] = *context_id;
    json on;
    on["ask"]["emit"] = json::array({confirm});
    scenario({{"on", on}});
    auto key = run(service()->require_binding(chat))->process_key;
    ASSERT_TRUE(run(sup().send_official_command(key, {{"type", "ask"}, {"id", "ask-" + id}}, std::nullopt)));
    ASSERT_TRUE(orvane::testing::eventually([&] {
      for (const auto& request : f.events_named("agent:extension-ui-request"))
        if (request["id"] == id) return true;
      return false;
    })) << "no request " << id;
  };
  // The fields are taken by value so that the request's id can be added to them.
  const auto answer = [&](const std::string& id, json fields) {
    fields["id"] = id;
    return call("agent_extension_ui_respond", {{"response", fields}});
  };

  // The agent's own word does not authorise the call.
  EXPECT_EQ(call_tool("call-1")["error"], "forbidden");
  ask("d1", "call-1");
  ASSERT_TRUE(answer("d1", {{"confirmed", true}}).ok);
  // The yes was given for call-1. Trying call-2 first also shows that a refused call does not use
  // up the grant, since call-1 still goes through on the next line.
  EXPECT_EQ(call_tool("call-2")["error"], "forbidden");  // another call
  EXPECT_EQ(call_tool("call-1")["ok"], true);
  EXPECT_EQ(call_tool("call-1")["error"], "forbidden");  // a grant serves one call
  // Four calls to "wipe" so far, one of them allowed. The count shows that the refused ones were
  // stopped before the handler, not after it.
  EXPECT_EQ(runs.load(), 1);
  // The answer is written to the agent without waiting for it to be read.
  std::vector<json> forwarded;
  ASSERT_TRUE(orvane::testing::eventually([&] {
    forwarded.clear();
    for (const auto& command : standin_commands())
      if (command["type"] == "extension_ui_response") forwarded.push_back(command);
    return !forwarded.empty();
  }));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["confirmed"], true);

  // A refusal, or an answer for another session, grants nothing.
  ask("d2", "call-3");
  // A yes that names a different session is refused. The next line can still answer "d2", so the
  // stray answer did not use up the request either.
  EXPECT_FALSE(run(service()->respond_extension_ui({"d2", std::nullopt, true, std::nullopt}, "chat-other")));
  ASSERT_TRUE(answer("d2", {{"confirmed", false}}).ok);
  EXPECT_EQ(call_tool("call-3")["error"], "forbidden");
  EXPECT_EQ(runs.load(), 1);

  // A tool that needs no consent runs on the agent's word, but carries the
  // approval mark only on a call the user confirmed, and only once; a yes to
  // a host-approval block also names that block.
  EXPECT_EQ(call_tool("step-1", "stepped", "chat-h")["ok"], true);
  // One yes followed by two calls with the same id. Both run, because this tool needs no consent,
  // but the mark belongs to the first alone.
  ask("d3", "step-2", "stepped", "chat-h");
  ASSERT_TRUE(answer("d3", {{"confirmed", true}}).ok);
  EXPECT_EQ(call_tool("step-2", "stepped", "chat-h")["ok"], true);
  EXPECT_EQ(call_tool("step-2", "stepped", "chat-h")["ok"], true);
  ask("d4", "step-3", "stepped", "chat-h", "preview-4");
  ASSERT_TRUE(answer("d4", {{"confirmed", true}}).ok);
  EXPECT_EQ(call_tool("step-3", "stepped", "chat-h")["ok"], true);
  std::lock_guard lock(marks_mutex);
  // In call order: step-1 had no confirmation; step-2 was confirmed, so its first call has the
  // mark and its repeat has not; step-3 was confirmed for a block and carries that block's id.
  EXPECT_EQ(marks, (std::vector<Mark>{{false, std::nullopt}, {true, std::nullopt}, {false, std::nullopt},
                                      {true, "preview-4"}}));
}

// The real agent continues a host-approval block: the user sees the summary
// and what each server will run (never a value), and the continuation's mark
// names that block.
TEST_F(SessionBindingTest, TheRealAgentConfirmsAHostApprovalBlockWithWhatWillRun) {
  using namespace std::chrono_literals;
  // Here the real agent does the asking. The tool's first result is a block that requests
  // approval; after the user's yes the agent calls the tool again with the preview's id, although
  // the model made just one tool call.
  use_real_agent();
  // The values are picked for the text check below: a command and an argument with spaces must
  // come out quoted, while "secret-value-1", "hdr-secret-2" and the placeholder must not come out
  // at all. One server is started as a command and one is reached by URL, so both kinds of line
  // are covered.
  const json document = {
      {"mcpServers",
       {{"files",
         {{"command", "/opt/My Tools/server"},
          {"args", {"--root", "a b"}},
          {"cwd", "/srv/work"},
          {"env", {{"MODE", "secret-value-1"}, {"API_TOKEN", "${API_TOKEN}"}}}}},
        {"remote", {{"url", "https://h.example/mcp"}, {"headers", {{"X-Key", "hdr-secret-2"}}}}}}}};
  auto parsed = mcp::import::parse_import_document(document.dump(), false, std::nullopt);
  ASSERT_TRUE(parsed);
  // Built by hand from the parsed servers with a fixed id, so that the confirmation and the final
  // mark can be compared with "preview-9".
  mcp::import::McpConfigImportPreview preview{"preview-9", 0, {}};
  for (const auto& server : *parsed)
    preview.servers.push_back({server.plugin_id, server.server_name, std::string(mcp::import::transport_name(server.transport)),
                               server.missing_credential_names, false, {}, false, true,
                               mcp::import::launch_summary(server)});
  const json proposal = tools::mcp_install::approval_output(preview, "cap.installer");

  std::vector<std::pair<bool, std::optional<std::string>>> marks;
  std::mutex marks_mutex;
  ASSERT_TRUE(register_tool(
      "installer", tools::ToolSource::mcp("installs"), true,
      tools::handler::make_context_handler(
          [&](json arguments, std::optional<tools::ToolRuntimeContext> context) -> runtime::Task<Result<json>> {
            // The tool plays both halves. The model's call has empty arguments and gets the
            // proposal back; the continuation brings a previewId and is recorded. The first half
            // records nothing, which is why a single mark is expected at the end.
            if (!arguments.is_object() || !arguments.contains("previewId")) co_return proposal;
            std::lock_guard lock(marks_mutex);
            marks.emplace_back(context && context->approval_granted,
                               context ? context->approved_context_id : std::nullopt);
            co_return json("applied");
          })));

  fakes::FakeLlmProvider llm{harness.runtime().executor()};
  // The arguments are a string holding JSON, not an object, as the chat-completions format has it.
  json tool_call = {{"index", 0}, {"id", "call-install"}, {"type", "function"},
               {"function", {{"name", "installer"}, {"arguments", "{}"}}}};
  const auto chunk = [](json delta, json finish) {
    return fakes::FakeLlmProvider::sse_data(
        {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
         {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}});
  };
  // A whole model turn as a stream: the tool call, an empty delta with the finish reason
  // "tool_calls", and the [DONE] line that ends such streams.
  llm.on_chat(fakes::Reply::sse({{chunk({{"role", "assistant"}, {"tool_calls", json::array({tool_call})}}, nullptr)},
                                 {chunk(json::object(), "tool_calls")},
                                 {"data: [DONE]\n\n"}}));
  chat_session("chat-i");
  llm::provider::UpsertProviderAccountRequest account{
      "acct-i", "openai_compatible", "Local", "api_key", {{"baseUrl", llm.url("/v1")}}, {{"apiKey", "sk-i-1"}}, true};
  ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
  f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-i'");
  json route = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", "acct-i"}, {"modelId", "m1"}};
  // Full access is chosen on purpose: a host-approval block has to reach the user even in the mode
  // that a bind without any mode also gets.
  ASSERT_TRUE(bind("chat-i", {{"modelRoute", route}, {"permissionMode", "full_access"}}).ok);
  json request = {{"sessionId", "chat-i"},           {"prompt", "install it"},
                  {"modelRoute", route},             {"clientUserMessageId", "1700000000000-u9"},
                  {"clientAssistantMessageId", "1700000000000-a9"}, {"thinkingLevel", "off"}};
  auto started = call("agent_runtime_run", {{"request", request}});
  ASSERT_TRUE(started.ok) << started.value;

  json confirm;
  // Up to 30 seconds. The request is picked by its title, so other requests to the page do not
  // disturb the wait.
  for (int i = 0; i < 600 && confirm.is_null(); ++i) {
    for (const auto& asked : f.events_named("agent:extension-ui-request"))
      if (asked.value("title", "") == "安装 MCP 插件") confirm = json(asked);
    if (confirm.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(confirm.is_null()) << "no confirmation";
  // The block's own summary is reused for the expected text, so a new wording there does not break
  // the test. The server lines are spelled out in full.
  const json& block = proposal["_orvaneHostApproval"];
  EXPECT_EQ(confirm["contextId"], "preview-9");
  // An exact match, which is what rules out values: for the environment and the headers the names
  // alone appear. "--root" stays bare and "a b" is quoted. API_TOKEN comes before MODE although
  // the document lists them the other way round, because a json object keeps its keys sorted.
  EXPECT_EQ(confirm["message"], block["summary"].get<std::string>() + "\n2 个 MCP\n" +
                                    "files 运行: \"/opt/My Tools/server\" --root \"a b\"\n"
                                    "  工作目录: /srv/work\n"
                                    "  环境变量: API_TOKEN, MODE\n"
                                    "remote 连接: https://h.example/mcp\n"
                                    "  请求头: X-Key");
  // The model's next reply is set before the yes is sent, since the agent may go back to the model
  // as soon as the tool has run.
  llm.on_chat(fakes::FakeLlmProvider::chat_stream({"installed"}));
  ASSERT_TRUE(call("agent_extension_ui_respond", {{"response", {{"id", confirm["id"]}, {"confirmed", true}}}}).ok);

  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    // Any settled event will do here, wherever it stands in the list; events that follow it do not
    // matter.
    for (const auto& payload : f.events_named("agent:event")) {
      json event = json(payload);
      settled = settled || event["event"]["kind"] == "settled";
    }
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled);
  std::lock_guard lock(marks_mutex);
  // Exactly one entry: the continuation ran once, with the approval mark and with the id of the
  // block that the user saw.
  EXPECT_EQ(marks, (std::vector<std::pair<bool, std::optional<std::string>>>{{true, "preview-9"}}));
}

// Rows written by hand stand for what an earlier process left behind. They are first read with no
// agent running, then bound again, and finally read once more after the unbind.
TEST_F(SessionBindingTest, StoredBindingsAnswerAfterARestartAndResumeTheirSessionFile) {
  use_standin();
  // With a hash of 64 times 'c' the short form is easy to foresee: the snapshot id shown to the
  // page is "snapshot:" and the first twelve characters.
  const std::string hash(64, 'c');
  // The one path of the three that is both absolute and there on disk, which makes it the one an
  // agent can resume.
  const fs::path file = dir_.path() / "earlier.jsonl";
  std::ofstream(file) << "{}\n";
  struct Row {
    std::string session;
    std::string status;
    std::string path;
    std::string expected_status;
    std::string updated_at = "2025-01-02 00:00:00";
  };
  // The lease pass faults a busy row unused for a minute, and the service's
  // first pass may come after these rows: the busy one was just used.
  const Row rows[] = {
      {"chat-ready", "ready", file.string(), "ready"},
      {"chat-busy", "busy", "/nonexistent/busy.jsonl", "stale", f.providers.scalar("SELECT datetime('now')")},
      {"chat-faulted", "faulted", "relative/file.jsonl", "stale"},
  };
  for (const auto& row : rows) {
    chat_session(row.session);
    // The route is kept with the chat, not with the binding row. Without this update the stored
    // binding could not be answered, as the check with the cleared access mode shows further down.
    f.providers.exec("UPDATE chat_sessions SET llm_access_mode = 'managed', llm_provider_id = 'orvane', llm_model = "
                     "'orvane-model' WHERE id = '" + row.session + "'");
    // The "row-" and "rt-" prefixes keep the row's id, the agent's session id and the chat's id
    // apart, so a mix-up between them would show in the comparisons.
    f.providers.exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                     "working_directory, provider_id, resource_snapshot_hash, status, created_at, updated_at) VALUES "
                     "('row-" + row.session + "', '" + row.session + "', 'rt-" + row.session + "', '" + row.path +
                     "', '/w', 'orvane', '" + hash + "', '" + row.status + "', '2025-01-01 00:00:00', '" +
                     row.updated_at + "')");
  }
  // A chat that never had a binding is answered with null, not with an error.
  EXPECT_TRUE(call("agent_session_binding", {{"sessionId", "never-bound"}}).value.is_null());
  for (const auto& row : rows) {
    auto stored = call("agent_session_binding", {{"sessionId", row.session}});
    ASSERT_TRUE(stored.ok) << row.session << stored.value;
    EXPECT_EQ(stored.value["status"], row.expected_status) << row.session;
    EXPECT_EQ(stored.value["boundAt"], "2025-01-01 00:00:00");
    EXPECT_EQ(stored.value["lastUsedAt"], row.updated_at);
    EXPECT_EQ(stored.value["snapshotId"], "snapshot:cccccccccccc");
    EXPECT_EQ(stored.value["runtimeSessionId"], "rt-" + row.session);
    EXPECT_EQ(stored.value["modelRoute"], managed_route());
  }

  // Binding again: an existing absolute file is resumed, a relative one is not;
  // either way the row keeps its id.
  for (const auto& session : {"chat-ready", "chat-faulted"}) {
    // The request is the same for both chats, so any difference between the two agents comes from
    // their stored rows.
    auto bound = bind(session);
    ASSERT_TRUE(bound.ok) << session << bound.value;
    EXPECT_EQ(f.providers.scalar("SELECT id FROM agent_sessions WHERE chat_session_id = '" + std::string(session) + "'"),
              "row-" + std::string(session));
  }
  EXPECT_EQ(environment_of(pid_of("chat-ready"))["ORVANE_AGENT_SESSION_PATH"], file.string());
  // The resumed file stays the row's session path, and the status is ready after the bind.
  EXPECT_EQ(f.providers.scalar("SELECT runtime_session_path || '|' || status FROM agent_sessions WHERE id = "
                               "'row-chat-ready'"),
            file.string() + "|ready");
  EXPECT_FALSE(environment_of(pid_of("chat-faulted")).contains("ORVANE_AGENT_SESSION_PATH"));

  // The in-memory binding wins over the row.
  auto live = call("agent_session_binding", {{"sessionId", "chat-ready"}});
  EXPECT_EQ(live.value["status"], "ready");
  // The live binding carries the time of this bind, not the creation time of the row.
  EXPECT_NE(live.value["boundAt"], "2025-01-01 00:00:00");

  // Taking the access mode away leaves the row in place but without a route. That is reported as
  // an error: null would tell the page that the chat was never bound.
  f.providers.exec("UPDATE chat_sessions SET llm_access_mode = NULL WHERE id = 'chat-busy'");
  auto lost = run(service()->binding("chat-busy"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().detail(), "chat session has no model route");
  EXPECT_FALSE(call("agent_session_binding", {{"sessionId", "chat-busy"}}).ok);

  const int pid = pid_of("chat-ready");
  // The second round finds nothing left to unbind and must give the same null answer, so the page
  // may repeat the command.
  for (int i = 0; i < 2; ++i) {
    auto unbound = call("agent_session_unbind", {{"sessionId", "chat-ready"}});
    ASSERT_TRUE(unbound.ok) << unbound.value;
    EXPECT_TRUE(unbound.value.is_null());
  }
  EXPECT_FALSE(alive(pid));
  // The one server left belongs to "chat-faulted", which is still bound.
  EXPECT_EQ(run(service()->control_server_count()), 1u);
  // With the live binding gone, the row answers again. Its old creation time shows that neither
  // the rebind nor the unbind replaced it.
  EXPECT_EQ(call("agent_session_binding", {{"sessionId", "chat-ready"}}).value["boundAt"], "2025-01-01 00:00:00");
  EXPECT_TRUE(call("agent_session_unbind", {{"sessionId", "never-bound"}}).value.is_null());
}

// Uses neither the fixture nor an agent: the mapping depends on its two arguments alone.
TEST(UnavailableCapabilityTest, InstalledMcpServersThatAreNotEnabledBecomeUnavailableTools) {
  using mcp::market::McpPluginStatus;
  struct Case {
    const char* id;
    McpPluginStatus status;
    const char* availability;  // none: no descriptor
    bool preferred;
  };
  // A server that is enabled gets no descriptor, even when it is preferred, and neither does one
  // with an empty id. The other statuses each map to an availability of their own.
  const Case cases[] = {
      {"my/server one", McpPluginStatus::Draft, "disabled", false},
      {"auth-needed", McpPluginStatus::NeedsConfig, "needs_auth", true},
      {"broken", McpPluginStatus::Failed, "needs_review", false},
      {"running", McpPluginStatus::Enabled, nullptr, false},
      {"", McpPluginStatus::Draft, nullptr, false},
  };
  // Preferred ids carry the "mcp:" prefix while the plugins' own ids do not, so "auth-needed" is
  // matched as "mcp:auth-needed".
  const std::set<std::string> preferred{"mcp:auth-needed", "mcp:running"};
  for (const auto& c : cases) {
    mcp::market::McpMarketPlugin plugin;
    plugin.id = c.id;
    plugin.description = "what it does";
    plugin.status = c.status;
    auto descriptor = service::mcp_plugin_state_descriptor(plugin, preferred);
    ASSERT_EQ(descriptor.has_value(), c.availability != nullptr) << c.id;
    // Once the assertion above has held, a missing descriptor is the expected outcome, and the
    // checks below would read through an empty optional.
    if (!descriptor) continue;
    EXPECT_EQ(descriptor->availability, c.availability) << c.id;
    EXPECT_EQ(descriptor->preferred, c.preferred) << c.id;
    EXPECT_EQ(descriptor->description, "what it does");
    EXPECT_EQ(descriptor->capability_version, "installed-v1");
    EXPECT_EQ(descriptor->action_class, "irreversible");
    EXPECT_TRUE(descriptor->requires_approval);
    EXPECT_TRUE(descriptor->unavailable_reason.has_value());
  }
  mcp::market::McpMarketPlugin odd;
  odd.id = "my/server one";
  odd.status = McpPluginStatus::Draft;
  auto named = service::mcp_plugin_state_descriptor(odd, {});
  ASSERT_TRUE(named);
  // In the tool name the slash and the space become underscores. The source, the capability id and
  // the schema hash keep the id as it is, so these three still tell apart two servers whose names
  // would come out the same.
  EXPECT_EQ(named->name, "mcp_plugin_my_server_one");
  EXPECT_EQ(named->source, "mcp:my/server one");
  EXPECT_EQ(named->capability_id, "mcp-plugin:my/server one");
  EXPECT_EQ(named->schema_hash, "disabled-mcp:my/server one");
  EXPECT_EQ(named->input_schema, (json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}));
}

// One agent is idle and one has a prompt under way. On exit both must end, but just the busy one
// is told to abort first.
TEST_F(SessionBindingTest, ExitStopsEveryAgentAndItsControlSocket) {
  use_standin();
  chat_session("chat-idle");
  chat_session("chat-busy");
  ASSERT_TRUE(bind("chat-idle").ok);
  ASSERT_TRUE(bind("chat-busy").ok);
  const int idle = pid_of("chat-idle");
  const int busy = pid_of("chat-busy");
  auto busy_key = run(service()->require_binding("chat-busy"))->process_key;
  // The prompt is sent straight through the supervisor under a run id, which is what makes this
  // agent count as busy at exit.
  ASSERT_TRUE(run(sup().send_rpc_command(busy_key, rpc::PiRpcCommand::prompt("p-1", "work"), "run-1")));
  std::vector<fs::path> sockets;
  // The socket paths are collected now, because the environment of a process cannot be read once
  // it has ended.
  for (int pid : {idle, busy}) {
    auto endpoint = environment_of(pid)["ORVANE_AGENT_CONTROL_ENDPOINT"];
    sockets.push_back(endpoint.substr(std::string("unix://").size()));
    EXPECT_TRUE(fs::exists(sockets.back()));
  }

  // The capture begins before the exit event, since the message looked for is logged while that
  // event is handled.
  auto logs = orvane::testing::capture_logs("info");
  app::lifecycle::handle_run_event(harness.shell, harness.state, app::lifecycle::RunEvent::Exit);
  // Checked as soon as the handler returns, so the shutdown has to wait for the processes to end
  // instead of just asking them to.
  EXPECT_FALSE(alive(idle));
  EXPECT_FALSE(alive(busy));
  std::map<int, std::vector<std::string>> aborts;
  // Grouped by process, so one pass over the log answers both questions: the idle agent got no
  // abort at all, and the busy one got exactly one.
  for (const auto& command : standin_commands())
    if (command["type"] == "abort") aborts[command["pid"]].push_back(command["id"]);
  EXPECT_FALSE(aborts.contains(idle));
  ASSERT_EQ(aborts[busy].size(), 1u);
  EXPECT_TRUE(aborts[busy][0].starts_with("shutdown-"));
  for (const auto& socket : sockets) EXPECT_TRUE(removed_soon(socket)) << socket;
  auto stopped = logs->with_message("Agent runtime sidecar 和私有控制通道已停止");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].text("operation"), "desktop.shutdown.agent_runtime");
  EXPECT_EQ(run(service()->control_server_count()), 0u);
}

// Session reads and commands: entries and trees mapped for the page, the
// state record, and new, fork, clone, switch and name with the identity
// refresh that follows them.

class SessionCommandsTest : public BindingTest {
 protected:
  // The base set-up has to come first, because the calls after it work on what it prepares. The
  // session is created but left unbound, so a test can check the unbound answers before it calls
  // bound().
  void SetUp() override {
    BindingTest::SetUp();
    use_standin();
    chat_session("chat-1");
  }
  // A failed ASSERT in a helper ends the helper, not the test that called it; such a test runs on
  // and fails again at its next check.
  void bound() { ASSERT_TRUE(bind("chat-1").ok); }
  // The commands the stand-in received after `from`, by type and parameters.
  std::vector<json> received_since(std::size_t from) {
    // `from` is the size of the log noted earlier. The min keeps the start within the list even if
    // the log is shorter than that, in which case the result is empty.
    auto all = standin_commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

// A preview is text for a single line: runs of white space become one space, the result is cut to
// 240 characters, and nothing to show is null, not an empty string.
TEST_F(SessionCommandsTest, EntriesAreMappedWithTheirPreviews) {
  bound();
  // 300 characters: 50 words with runs of white space between them.
  std::string long_text;
  std::string joined;
  for (int i = 0; i < 50; ++i) {
    // The first word has 4 characters and the other 49 have 6 with their white space, so 4 + 294 +
    // 2 for "yz" gives 300. Joined by single spaces it is 4 + 245 + 2 = 251, still over the limit.
    // Cutting before the white space is collapsed would leave only about 200 characters, so the
    // test fixes the order of the two steps.
    long_text += std::string(i ? " \n" : "") + "abcd";
    joined += std::string(i ? " " : "") + "abcd";
  }
  long_text += "yz";
  joined += "yz";
  ASSERT_EQ(long_text.size(), 300u);
  const std::string expected_long = joined.substr(0, 240);
  std::string wide(300, 'x');
  // Still 300 bytes, but now 298 code points. The expected preview is that first character and 239
  // times x: 240 code points in 242 bytes. A cut by bytes would lose two of the x's.
  wide.replace(0, 3, "\xe4\xbd\xa0");  // one three-byte code point first
  struct Case {
    const char* name;
    json entry;
    json preview;
    json role = nullptr;
  };
  // Each kind of entry takes its preview from a member of its own. An image block is skipped even
  // if it has a text, while the parts of a custom message need no type. A value of the wrong type
  // gives null instead of an error, and so does a kind that is not known, whatever else it
  // carries.
  const std::vector<Case> cases = {
      {"long message", {{"type", "message"}, {"message", {{"role", "user"}, {"content", long_text}}}}, expected_long,
       "user"},
      {"code points, not bytes", {{"type", "message"}, {"message", {{"role", "assistant"}, {"content", wide}}}},
       "\xe4\xbd\xa0" + std::string(239, 'x'), "assistant"},
      {"text blocks", {{"type", "message"},
                       {"message", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"text", "z"}},
                                                 {{"type", "text"}, {"text", "b"}}}}}}},
       "ab"},
      {"white space only", {{"type", "message"}, {"message", {{"content", " \n "}}}}, nullptr},
      {"no message", {{"type", "message"}}, nullptr},
      {"provider only", {{"type", "model_change"}, {"provider", "google"}}, "google"},
      {"provider and model", {{"type", "model_change"}, {"provider", "google"}, {"modelId", "g1"}}, "google/g1"},
      {"no model change", {{"type", "model_change"}}, nullptr},
      {"custom", {{"type", "custom"}}, "Extension state"},
      {"custom type", {{"type", "custom"}, {"customType", "todo"}}, "todo"},
      {"thinking", {{"type", "thinking_level_change"}, {"thinkingLevel", "high"}}, "Thinking: high"},
      {"thinking not text", {{"type", "thinking_level_change"}, {"thinkingLevel", 3}}, nullptr},
      {"custom message parts", {{"type", "custom_message"}, {"content", {{{"text", "x"}}, {{"text", "y"}}}}}, "xy"},
      {"label", {{"type", "label"}, {"label", "  my   label "}}, "my label"},
      {"summary", {{"type", "branch_summary"}, {"summary", "sum"}}, "sum"},
      {"other kind", {{"type", "something_new"}, {"label", "ignored"}}, nullptr},
  };
  json entries = json::array();
  // The cases are sent as one chain, each entry being the parent of the next; the first has no
  // parentId and must come out with null. The remainder by ten keeps the seconds at two digits.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json entry = cases[i].entry;
    entry["id"] = "e" + std::to_string(i);
    if (i > 0) entry["parentId"] = "e" + std::to_string(i - 1);
    entry["timestamp"] = "2025-01-01T00:00:0" + std::to_string(i % 10) + "Z";
    entries.push_back(entry);
  }
  scenario({{"entries", {{"entries", entries}, {"leafId", "e3"}}}});
  auto answer = call("agent_session_get_entries", {{"sessionId", "chat-1"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& got = answer.value[i];
    EXPECT_EQ(got["preview"], cases[i].preview) << cases[i].name;
    EXPECT_EQ(got["role"], cases[i].role) << cases[i].name;
    EXPECT_EQ(got["kind"], cases[i].entry["type"]) << cases[i].name;
    EXPECT_EQ(got["parentEntryId"], i ? json("e" + std::to_string(i - 1)) : json(nullptr)) << cases[i].name;
  }
  // Reads the keys in the order they are sent, so the order of the members is checked and not just
  // their presence.
  std::vector<std::string> keys;
  for (const auto& item : answer.value[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entryId", "parentEntryId", "kind", "role", "preview", "createdAt"}));

  // One entry without an id among a hundred fails the whole list.
  json many = json::array();
  for (int i = 0; i < 100; ++i) many.push_back({{"id", "m" + std::to_string(i)}, {"type", "label"}});
  many[57].erase("id");
  scenario({{"entries", {{"entries", many}}}});
  auto broken = run(service()->session_entries("chat-1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "Pi session entry is missing id");
  EXPECT_FALSE(call("agent_session_get_entries", {{"sessionId", "chat-1"}}).ok);
  // An empty id counts as a missing one. The entry after it lacks its type, yet the error is still
  // about the id: the first bad entry in the list decides.
  many[57]["id"] = "";
  many[58].erase("type");
  scenario({{"entries", {{"entries", many}}}});
  EXPECT_EQ(run(service()->session_entries("chat-1")).error().detail(), "Pi session entry is missing id");

  // An answer without an entries member is an empty list for the page, not an error.
  scenario({{"entries", json::object()}});
  EXPECT_EQ(call("agent_session_get_entries", {{"sessionId", "chat-1"}}).value, json::array());
}

// The auto-retry switch is remembered only once the agent acknowledged it,
// and the state reports the remembered value.
TEST_F(SessionCommandsTest, AutoRetrySwitchHoldsOnlyWhatTheAgentAccepted) {
  auto unbound = call("agent_runtime_set_auto_retry", {{"request", {{"sessionId", "chat-1"}, {"enabled", false}}}});
  EXPECT_FALSE(unbound.ok);
  EXPECT_EQ(unbound.value["code"], "OVX-RUNTIME-3001");
  bound();
  // The agent refuses the switch, so the state read afterwards must still report true, the value
  // before any switch was accepted.
  scenario({{"on", {{"set_auto_retry", {{"success", false}}}}}});
  EXPECT_FALSE(call("agent_runtime_set_auto_retry", {{"request", {{"sessionId", "chat-1"}, {"enabled", false}}}}).ok);
  EXPECT_EQ(call("agent_session_get_state", {{"sessionId", "chat-1"}}).value["autoRetryEnabled"], true);
  // An empty scenario takes the refusal away, so the same request now goes through.
  scenario(json::object());
  auto switched = call("agent_runtime_set_auto_retry", {{"request", {{"sessionId", "chat-1"}, {"enabled", false}}}});
  ASSERT_TRUE(switched.ok) << switched.value;
  EXPECT_EQ(switched.value["autoRetryEnabled"], false);
  EXPECT_EQ(call("agent_session_get_state", {{"sessionId", "chat-1"}}).value["autoRetryEnabled"], false);
  auto sent = standin_commands();
  // Searched from the end, because the refused attempt is in the log as well and the accepted one
  // came last.
  auto last_switch = std::find_if(sent.rbegin(), sent.rend(), [](const json& c) { return c["type"] == "set_auto_retry"; });
  ASSERT_NE(last_switch, sent.rend());
  EXPECT_EQ((*last_switch)["enabled"], false);
}

TEST_F(SessionCommandsTest, TheTreeMarksOnlyTheCurrentLeaf) {
  bound();
  // The node's own label is "L" and the id, while the entry inside it has the bare id as its
  // label. The check in the walk can therefore tell which of the two reached the page.
  auto node = [](std::string id, json children = json::array()) {
    return json{{"entry", {{"id", id}, {"type", "label"}, {"label", id}}}, {"children", children}, {"label", "L" + id}};
  };
  // The leaf sits four levels down, under root, a and a1, with siblings on the way, so marking a
  // whole branch or just the top level would be caught.
  json tree = json::array({node("root", {node("a", {node("a1", {node("deep")})}), node("b")}), node("other")});
  scenario({{"tree", {{"tree", tree}, {"leafId", "deep"}}}});
  auto answer = call("agent_session_get_tree", {{"sessionId", "chat-1"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  std::vector<std::string> current;
  // A std::function, because a lambda held in an auto variable cannot call itself by name. It
  // collects the marked nodes into `current`, which has to be cleared before the next tree.
  std::function<void(const json&)> walk = [&](const json& nodes) {
    for (const auto& n : nodes) {
      if (n["isCurrentLeaf"] == true) current.push_back(n["entryId"]);
      EXPECT_EQ(n["label"], "L" + n["entryId"].get<std::string>());
      EXPECT_FALSE(n.contains("role"));
      walk(n["children"]);
    }
  };
  walk(answer.value);
  EXPECT_EQ(current, std::vector<std::string>{"deep"});
  EXPECT_EQ(answer.value[0]["children"][0]["children"][0]["children"][0]["entryId"], "deep");

  // Without a leafId in the agent's answer no node is marked; the last or deepest node is not
  // taken in its place.
  scenario({{"tree", {{"tree", tree}}}});
  current.clear();
  walk(call("agent_session_get_tree", {{"sessionId", "chat-1"}}).value);
  EXPECT_TRUE(current.empty());

  // Breaks node "b", a child of root. One bad node below the top fails the whole tree, just as one
  // bad entry fails the list.
  tree[0]["children"][1].erase("entry");
  scenario({{"tree", {{"tree", tree}}}});
  EXPECT_EQ(run(service()->session_tree("chat-1")).error().detail(), "Pi session tree node has no entry");
}

TEST_F(SessionCommandsTest, StateReadsTheAgentAndTheBinding) {
  // Each of the read commands refuses an unbound session with the same code, before any agent
  // exists that could answer.
  for (const auto& command : {"agent_session_get_state", "agent_session_get_entries", "agent_session_get_tree"}) {
    auto unbound = call(command, {{"sessionId", "chat-1"}});
    EXPECT_FALSE(unbound.ok) << command;
    EXPECT_EQ(unbound.value["code"], "OVX-RUNTIME-3001") << command;
  }
  EXPECT_EQ(run(service()->session_state("chat-1")).error().detail(), "agent session is not bound");

  bound();
  // Read before the state, so the equality below also shows that asking for the state does not
  // alter the binding, its times included.
  auto binding = call("agent_session_binding", {{"sessionId", "chat-1"}}).value;
  auto plain = call("agent_session_get_state", {{"sessionId", "chat-1"}});
  ASSERT_TRUE(plain.ok) << plain.value;
  // What the agent does not report comes out as null, not as a missing member. The retry switch is
  // true until it is changed, and the route is the binding's own.
  EXPECT_EQ(plain.value, (nlohmann::ordered_json{{"binding", binding},
                               {"currentLeafEntryId", nullptr},
                               {"name", nullptr},
                               {"modelRoute", binding["modelRoute"]},
                               {"thinkingLevel", nullptr},
                               {"autoRetryEnabled", true}}));
  std::vector<std::string> keys;
  for (const auto& item : plain.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "currentLeafEntryId", "name", "modelRoute", "thinkingLevel",
                                            "autoRetryEnabled"}));
  auto sent = standin_commands();
  // A state read takes two commands: get_state for the name and the thinking level, then
  // get_entries, which is where the current leaf comes from.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[sent.size() - 2]["id"].get<std::string>().starts_with("state-"));
  EXPECT_EQ(sent.back()["type"], "get_entries");

  scenario({{"live", {{"sessionName", "Named"}, {"thinkingLevel", "high"}}}, {"entries", {{"leafId", "e9"}}}});
  auto named = call("agent_session_get_state", {{"sessionId", "chat-1"}}).value;
  EXPECT_EQ(named["name"], "Named");
  EXPECT_EQ(named["thinkingLevel"], "high");
  EXPECT_EQ(named["currentLeafEntryId"], "e9");
}

TEST_F(SessionCommandsTest, CloneForkAndNewMoveTheBindingToTheAgentsNewSession) {
  // New on an unbound session is a first bind.
  auto first = call("agent_session_new", {{"request", bind_request("chat-1")}});
  ASSERT_TRUE(first.ok) << first.value;
  // A first bind sends these two commands and no new_session, since a freshly started agent
  // already has a session of its own.
  EXPECT_EQ(standin_types(), (std::vector<std::string>{"get_state", "set_model"}));
  EXPECT_EQ(first.value, call("agent_session_binding", {{"sessionId", "chat-1"}}).value);

  struct Case {
    const char* name;
    const char* command;
    json request;
    const char* sent_type;
    json sent_entry;
  };
  // A clone at an entry is sent to the agent as a fork; a null entryId is the same as none and
  // stays a clone. For "new" on a bound session the route in the request is not taken over: the
  // answer keeps the one bound before.
  const Case cases[] = {
      {"clone without entry", "agent_session_clone", {{"sessionId", "chat-1"}}, "clone", nullptr},
      {"clone with null", "agent_session_clone", {{"sessionId", "chat-1"}, {"entryId", nullptr}}, "clone", nullptr},
      {"clone at entry", "agent_session_clone", {{"sessionId", "chat-1"}, {"entryId", "e1"}}, "fork", "e1"},
      {"fork", "agent_session_fork", {{"sessionId", "chat-1"}, {"entryId", "e2"}}, "fork", "e2"},
      {"new", "agent_session_new", bind_request("chat-1", {{"modelRoute", managed_route("ignored")}}), "new_session",
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "moved-" + std::to_string(++n);
    const std::string file = (agent_dir() / (id + ".jsonl")).string();
    scenario({{"on", {{c.sent_type, {{"state", {{"sessionId", id}, {"sessionFile", file}}}}}}}});
    // Noted before the call, so that just the commands of this one case are looked at.
    const auto from = standin_commands().size();
    auto answer = call(c.command, {{"request", c.request}});
    ASSERT_TRUE(answer.ok) << c.name << answer.value;
    EXPECT_EQ(answer.value["runtimeSessionId"], id) << c.name;
    EXPECT_EQ(answer.value["modelRoute"], managed_route()) << c.name;
    // The session has moved but it was not bound anew, so the time of the first bind stays.
    EXPECT_EQ(answer.value["boundAt"], first.value["boundAt"]) << c.name;
    auto sent = received_since(from);
    // Exactly two commands: the move itself, then the identity refresh. A rebind would have sent
    // more, set_model among them.
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0]["type"], c.sent_type) << c.name;
    EXPECT_EQ(sent[0].value("entryId", json()), c.sent_entry) << c.name;
    EXPECT_TRUE(sent[1]["id"].get<std::string>().starts_with("identity-")) << c.name;
    EXPECT_EQ(call("agent_session_binding", {{"sessionId", "chat-1"}}).value, answer.value) << c.name;
    EXPECT_EQ(f.providers.scalar("SELECT runtime_session_id || '|' || runtime_session_path FROM agent_sessions"),
              id + "|" + file)
        << c.name;
  }
  // Unlike a clone, a fork needs its entry; the argument reader refuses the request without one.
  auto fork_without_entry = call("agent_session_fork", {{"request", {{"sessionId", "chat-1"}}}});
  EXPECT_FALSE(fork_without_entry.ok);
  EXPECT_EQ(fork_without_entry.value["code"], "OVX-FILE-4003");

  // Refreshes that cannot be stored leave the binding as it was.
  struct Refusal {
    json state;
    const char* message;
  };
  // An identity needs a file and a session id that is more than white space. The fork has already
  // happened in the agent by then; what must not happen is that a half-known identity gets stored.
  const Refusal refusals[] = {
      {{{"sessionId", "no-file"}, {"sessionFile", nullptr}}, "Pi returned no session file"},
      {{{"sessionId", "   "}, {"sessionFile", "/tmp/x.jsonl"}}, "runtime session identity must not be empty"},
  };
  for (const auto& refusal : refusals) {
    scenario({{"on", {{"fork", {{"state", refusal.state}}}}}});
    auto failed = run(service()->fork_session("chat-1", "e3"));
    ASSERT_FALSE(failed) << refusal.message;
    EXPECT_EQ(failed.error().detail(), refusal.message);
    // "moved-5" is the id from the last of the five moves above. Memory and table are both
    // checked, so a refused refresh may change neither of them.
    EXPECT_EQ(run(service()->require_binding("chat-1"))->binding.runtime_session_id, "moved-5");
    EXPECT_EQ(f.providers.scalar("SELECT runtime_session_id FROM agent_sessions"), "moved-5");
  }
}

TEST_F(SessionCommandsTest, SwitchChecksBothIdsAndNamingSendsTheNameAsItIs) {
  chat_session("chat-2");
  bound();
  // The two ids are held to different rules: the source just has to be a valid id, while the
  // target has to be bound.
  auto blank_source = run(service()->switch_session(" ", "chat-1"));
  ASSERT_FALSE(blank_source);
  EXPECT_EQ(blank_source.error().detail(), "invalid chat session id");
  auto unbound_target = run(service()->switch_session("chat-1", "chat-2"));
  ASSERT_FALSE(unbound_target);
  EXPECT_EQ(unbound_target.error().detail(), "agent session is not bound");
  const auto before = standin_commands().size();
  // "chat-2" has no binding and the switch still works, because it is the source. All it does is
  // read the target's state: just get_state and get_entries reach the agent, and no session is
  // moved.
  auto switched = call("agent_session_switch", {{"request", {{"sessionId", "chat-2"}, {"targetSessionId", "chat-1"}}}});
  ASSERT_TRUE(switched.ok) << switched.value;
  EXPECT_EQ(switched.value["binding"]["sessionId"], "chat-1");
  for (const auto& command : received_since(before))
    EXPECT_TRUE(command["type"] == "get_state" || command["type"] == "get_entries") << command;

  // An empty name is a name: it must reach the agent as "" and come back as "", not be dropped or
  // turned into null.
  scenario({{"on", {{"set_session_name", {{"state", {{"sessionName", ""}}}}}}}});
  auto named = call("agent_session_set_name", {{"request", {{"sessionId", "chat-1"}, {"name", ""}}}});
  ASSERT_TRUE(named.ok) << named.value;
  EXPECT_EQ(named.value["name"], "");
  bool sent = false;
  for (const auto& command : standin_commands())
    if (command["type"] == "set_session_name") sent = command["name"] == "";
  EXPECT_TRUE(sent);
  EXPECT_FALSE(call("agent_session_set_name", {{"request", {{"sessionId", "chat-2"}, {"name", "x"}}}}).ok);
}

// The provider, route, model and thinking-level commands.

class ProviderCommandsTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    use_standin();
    chat_session("chat-g");
  }
  // The account is created through the service and its status is then forced in the table, so a
  // test can have a verified or failed account without a provider that answers. The key is made
  // from the id.
  void account(const std::string& id, const std::string& provider, const std::string& status, bool enabled) {
    llm::provider::UpsertProviderAccountRequest request{id, provider, "Account", "api_key", {}, {{"apiKey", "k-" + id}},
                                                        enabled};
    ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(request)).has_value());
    f.providers.exec("UPDATE llm_provider_accounts SET verification_status = '" + status + "' WHERE id = '" + id + "'");
  }
  // An ordered object, because it is compared with answers whose members have a fixed order.
  static nlohmann::ordered_json gemini_route(std::string model = "gemini-2.5-pro") {
    return {{"accessMode", "byok"}, {"providerId", "gemini"}, {"accountId", "acct-g"}, {"modelId", model}};
  }
  std::vector<json> sent_of(const std::string& type) {
    std::vector<json> out;
    for (const auto& command : standin_commands())
      if (command["type"] == type) out.push_back(command);
    return out;
  }
};

TEST_F(ProviderCommandsTest, TheListOffersTheManagedRouteAndEveryCatalogProvider) {
  auto empty = call("agent_provider_list");
  ASSERT_TRUE(empty.ok) << empty.value;
  // One managed entry and 18 from the catalog, so adding a provider to the catalog changes this
  // number.
  ASSERT_EQ(empty.value.size(), 19u);
  // Compared as text, which fixes the order of the members too. The managed route is available
  // without any account and names no models.
  EXPECT_EQ(empty.value[0].dump(),
            R"({"providerId":"orvane","displayName":"Orvane","available":true,"modelIds":[],)"
            R"("capabilities":["streaming","tool_calling","reasoning","usage"]})");
  const auto catalog = llm::provider::provider_catalog();
  for (std::size_t i = 1; i < empty.value.size(); ++i) {
    // The managed entry comes first, so entry i belongs to catalog item i - 1. Without accounts
    // none of these is available, yet the recommended models are listed all the same.
    EXPECT_EQ(empty.value[i]["available"], false) << i;
    EXPECT_EQ(empty.value[i]["providerId"], catalog[i - 1].id);
    EXPECT_EQ(empty.value[i]["modelIds"], json(catalog[i - 1].recommended_models));
  }

  struct Case {
    const char* provider;
    const char* status;
    bool enabled;
    bool available;
  };
  // A provider is available when its account is both verified and enabled. Each of the first three
  // rows lacks one of the two; the last has both.
  const Case cases[] = {
      {"openai", "verified", false, false},
      {"anthropic", "unverified", true, false},
      {"deepseek", "failed", true, false},
      {"gemini", "verified", true, true},
  };
  int n = 0;
  for (const auto& c : cases) account("acct-" + std::to_string(++n), c.provider, c.status, c.enabled);
  auto listed = call("agent_provider_list").value;
  for (const auto& c : cases) {
    // Without this flag a provider missing from the list would pass, because its check would
    // simply never run.
    bool found = false;
    for (const auto& entry : listed) {
      if (entry["providerId"] != c.provider) continue;
      found = true;
      EXPECT_EQ(entry["available"], c.available) << c.provider;
    }
    EXPECT_TRUE(found) << c.provider;
  }
}

TEST_F(ProviderCommandsTest, RouteSetBindsAnUnboundSessionWithTheDefaults) {
  // Setting a route on an unbound chat is a bind in disguise. Since the command carries nothing
  // but the route, the mode and the locale have to come from defaults.
  auto bound = call("agent_provider_route_set", {{"sessionId", "chat-g"}, {"route", managed_route("routed")}});
  ASSERT_TRUE(bound.ok) << bound.value;
  EXPECT_EQ(bound.value["modelRoute"], managed_route("routed"));
  auto env = environment_of(pid_of("chat-g"));
  EXPECT_EQ(env["ORVANE_PERMISSION_MODE"], "full_access");
  EXPECT_EQ(env["ORVANE_RESPONSE_LOCALE"], "en-US");
  EXPECT_EQ(env["ORVANE_ADDITIONAL_EXTENSION_PATHS"], "[]");
  auto binding = run(service()->require_binding("chat-g"));
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->preferred_plugin_ids.empty());

  // A bound session keeps its locale and mode on a route change.
  ASSERT_TRUE(bind("chat-g", {{"responseLocale", "zh-CN"}, {"permissionMode", "auto_review"}}).ok);
  // The route command has no locale or mode to send, so the new agent can have them just from the
  // binding it replaces. Falling back to the defaults here would quietly turn auto_review into
  // full_access.
  ASSERT_TRUE(call("agent_provider_route_set", {{"sessionId", "chat-g"}, {"route", managed_route("next")}}).ok);
  auto after = environment_of(pid_of("chat-g"));
  EXPECT_EQ(after["ORVANE_RESPONSE_LOCALE"], "zh-CN");
  EXPECT_EQ(after["ORVANE_PERMISSION_MODE"], "auto_review");
  EXPECT_EQ(f.providers.scalar("SELECT llm_model FROM chat_sessions WHERE id = 'chat-g'"), "next");
}

TEST_F(ProviderCommandsTest, ModelsComeFromTheBoundAgentElseTheCatalog) {
  // With no agent bound, the catalog's recommended models are the answer; a provider unknown to
  // the catalog gets an empty list, not an error.
  auto catalog = call("agent_provider_get_available_models", {{"providerId", "gemini"}, {"accountId", nullptr}});
  ASSERT_TRUE(catalog.ok) << catalog.value;
  EXPECT_EQ(catalog.value, json(llm::provider::provider_definition("gemini")->recommended_models));
  EXPECT_EQ(call("agent_provider_get_available_models", {{"providerId", "no-such-provider"}}).value, json::array());

  account("acct-g", "gemini", "verified", true);
  auto bound = bind("chat-g", {{"modelRoute", gemini_route()}});
  ASSERT_TRUE(bound.ok) << bound.value;
  ASSERT_EQ(sent_of("set_model").size(), 1u);
  // The agent has its own name for this provider: "gemini" in a route is "google" in the commands
  // sent to it.
  EXPECT_EQ(sent_of("set_model")[0]["provider"], "google");
  EXPECT_EQ(sent_of("set_model")[0]["modelId"], "gemini-2.5-pro");
  // Given in disorder on purpose. Of the five, the openai model belongs to another provider, the
  // id 7 is not a string and "g-b" comes twice, so the sorted result is g-a, g-b.
  scenario({{"models", {{{"provider", "google"}, {"id", "g-b"}},
                        {{"provider", "openai"}, {"id", "o-a"}},
                        {{"provider", "google"}, {"id", "g-a"}},
                        {{"provider", "google"}, {"id", "g-b"}},
                        {{"provider", "google"}, {"id", 7}}}}});
  auto agent = call("agent_provider_get_available_models", {{"providerId", "gemini"}, {"accountId", "acct-g"}});
  ASSERT_TRUE(agent.ok) << agent.value;
  EXPECT_EQ(agent.value, (json{"g-a", "g-b"}));
  // Without the account no binding matches: the catalog answers again.
  EXPECT_EQ(call("agent_provider_get_available_models", {{"providerId", "gemini"}}).value, catalog.value);
}

TEST_F(ProviderCommandsTest, SetModelStaysWithinTheProviderAndThinkingLevelsAreNormalised) {
  // With nothing bound, that is the error in both cases. The second call also has a level that is
  // refused later on, which shows that the binding is checked before the level.
  auto unbound = run(service::AgentRuntimeService::set_model(service(), "chat-g", "gemini", "m"));
  EXPECT_EQ(unbound.error().detail(), "agent session is not bound");
  EXPECT_EQ(run(service()->set_thinking_level("chat-g", "Medium")).error().detail(), "agent session is not bound");

  account("acct-g", "gemini", "verified", true);
  ASSERT_TRUE(bind("chat-g", {{"modelRoute", gemini_route()}}).ok);
  auto state = call("agent_provider_set_model",
                    {{"request", {{"sessionId", "chat-g"}, {"providerId", "gemini"}, {"modelId", "gemini-2.5-flash"}}}});
  ASSERT_TRUE(state.ok) << state.value;
  EXPECT_EQ(state.value["modelRoute"], gemini_route("gemini-2.5-flash"));
  // The new model is stored with the chat as well, so it is there for the next read of the route.
  EXPECT_EQ(f.providers.scalar("SELECT llm_provider_id || '/' || llm_model FROM chat_sessions WHERE id = 'chat-g'"),
            "gemini/gemini-2.5-flash");
  EXPECT_EQ(sent_of("set_model").back()["provider"], "google");

  // A model of another provider would need other keys and settings in the agent's environment,
  // which is fixed when the process starts. So the call is refused, and the binding keeps the
  // model set just before.
  auto other = run(service::AgentRuntimeService::set_model(service(), "chat-g", "openai", "gpt"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(), "changing Provider requires rebuilding the Pi runtime with agent_provider_route_set");
  EXPECT_EQ(run(service()->require_binding("chat-g"))->binding.model_route, *llm::provider::read_route(
                                                                                   gemini_route("gemini-2.5-flash")));

  auto off = call("agent_provider_set_thinking_level", {{"request", {{"sessionId", "chat-g"}, {"level", "disabled"}}}});
  ASSERT_TRUE(off.ok) << off.value;
  // "disabled" is the page's word; the agent is sent "off".
  EXPECT_EQ(sent_of("set_thinking_level").back()["level"], "off");
  // Levels are matched by case, so "Medium" is refused instead of being lowered. The count below
  // stays at one, which shows that it was refused before anything was sent.
  auto medium = run(service()->set_thinking_level("chat-g", "Medium"));
  ASSERT_FALSE(medium);
  EXPECT_EQ(medium.error().detail(), "unsupported Pi thinking level");
  EXPECT_EQ(sent_of("set_thinking_level").size(), 1u);
}

}  // namespace
}  // namespace orvane::agent_runtime
