// The real agent: the build's "agent-runtime" resources (host.mjs on the Pi
// coding agent) run on the build's shared managed Node runtime, against a
// real control server and loopback fakes of the model provider and the
// cloud. These tests fail, never skip, when the agent folder or its
// node_modules are missing.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_runtime/control_server.hpp"
#include "agent_runtime/service.hpp"
#include "agent_runtime/supervisor.hpp"
#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "agent_runtime/service_test_support.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/stand_in_processes.hpp"
#include "support/test_paths.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
namespace cs = control_server;
using nlohmann::json;
using namespace std::chrono_literals;
using fakes::FakeLlmProvider;
using supervisor::PiProcessKey;

// Parentheses matter here: they give 64 copies of the letter, while braces would make a string of
// two characters. The two hashes stand for different resource snapshots, so keys that differ in
// nothing else name different agent processes.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

fs::path resources() { return orvane::testing::build_resources(); }

// Carries the same limits, zero costs and input kinds as the service's generic own-key model.
json model_entry(std::string id) {
  return {{"id", id},        {"name", id},        {"api", "openai-completions"},
          {"reasoning", false}, {"input", {"text", "image"}},
          {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
          {"contextWindow", 128000}, {"maxTokens", 16384}};
}

// One server-sent event with a single choice. Without a finish reason the field is still present,
// as null, which tells the reader that the choice goes on; chunk(json::object(), "stop") is the
// empty delta that ends it.
std::string chunk(json delta, std::optional<std::string> finish = std::nullopt) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
  return FakeLlmProvider::sse_data({{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1},
                                    {"model", "m1"}, {"choices", json::array({choice})}});
}

// The whole text arrives in one delta. The pause belongs to the closing chunk, so with 3000ms the
// agent has seen text while the stream is still open, which the abort test relies on.
fakes::Reply text_reply(std::string text, std::chrono::milliseconds pause = 0ms) {
  return fakes::Reply::sse({{chunk({{"role", "assistant"}, {"content", text}})},
                            {chunk(json::object(), "stop"), pause},
                            {"data: [DONE]\n\n"}});
}

// The finish reason is "tool_calls" and the arguments are JSON inside a string, as the chat
// completion format has it. Once the tool is dealt with, the agent posts to the model again, so
// the test must queue a second reply. The call id is the same at each use.
fakes::Reply tool_call_reply(const std::string& tool) {
  json call = {{"index", 0}, {"id", "call-1"}, {"type", "function"},
               {"function", {{"name", tool}, {"arguments", "{\"path\":\"a\"}"}}}};
  return fakes::Reply::sse(
      {{chunk({{"role", "assistant"}, {"tool_calls", json::array({call})}})}, {chunk(json::object(), "tool_calls")},
       {"data: [DONE]\n\n"}});
}

// Drives the packaged agent through the supervisor, with loopback servers in place of the network.
// A typical test queues model replies, spawns the process for a key, subscribes to its events,
// sends a prompt and reads envelopes until the run settles. The agent reaches back to this process
// through the control server started in SetUp(), which hands out the stub credentials and tools.
// Order matters: subscribe before the prompt, or early envelopes can be missed, and queue a reply
// before the step that makes the agent ask for it.
class RealAgentTest : public ::testing::Test {
 protected:
  // Prepared once and shared by the suite through the static path. If it stays empty, the first
  // check in SetUp() fails each test.
  static void SetUpTestSuite() { node_ = testing::managed_node(); }

  void SetUp() override {
    ASSERT_FALSE(node_.empty()) << "the managed Node runtime could not be prepared";
    ASSERT_TRUE(fs::exists(host_script())) << "the agent runtime resources are missing: " << host_script();
    ASSERT_TRUE(fs::exists(resources() / "agent-runtime" / "node_modules" / "@mariozechner" / "pi-coding-agent"))
        << "the agent's node_modules are missing; run scripts/setup-deps.sh";
    fs::create_directories(work());
    // Keyed by provider and account id, the same pair that a launch spec's account map names. The
    // values come back as bearer tokens in the requests that the loopback servers record.
    credentials_->stored[{"openai_compatible", "acct-1"}] = {{"type", "api_key"}, {"key", "sk-test-1"}};
    credentials_->stored[{"orvane", "__orvane_managed__"}] = {{"type", "api_key"}, {"key", "dev-1"}};
    cs::ControlServerConfig config{cs::ControlEndpoint::random_for_sidecar(), cs::generate_capability_token()};
    // Kept for the launch specs: an agent has to be given the endpoint and token of this very
    // server to reach it.
    endpoint_ = config.endpoint.uri();
    token_ = config.capability_token;
    // The lambda captures nothing and takes what it needs as parameters. Parameters taken by value
    // are copied or moved into the coroutine's frame, whereas captures would stay in the temporary
    // lambda object. The service is passed by reference, which holds because run() blocks until
    // the task is done.
    auto started = run([](service::AgentRuntimeService& service, cs::ControlServerConfig config,
                          cs::ControlServerDependencies dependencies) -> runtime::Task<Result<void>> {
      auto server = co_await cs::ControlServer::start(std::move(config), std::move(dependencies));
      if (!server) co_return fail(server.error());
      // Handing the server to the service keeps it running after this coroutine ends. It also ties
      // its life to shutdown(): the abort test counts one control server before and none after.
      co_await service.keep_control_server("chat-1", std::move(*server));
      co_return Result<void>{};
    }(*service_, config, {tools_, credentials_, nullptr}));
    ASSERT_TRUE(started) << started.error().display();
  }

  // Stops the agents while the loopback servers and the temporary folder still exist, since
  // members are destroyed after TearDown(). It also runs when SetUp() failed, and a second time
  // over after the abort test's own shutdown; the result is therefore not checked.
  void TearDown() override { (void)run(service_->shutdown()); }

  // Blocks the test thread until the task has finished, so test bodies read as plain sequential
  // code.
  template <typename T>
  T run(runtime::Task<T> task) {
    return fakes::block_on(rt_, std::move(task));
  }

  static fs::path host_script() { return resources() / "agent-runtime" / "host.mjs"; }
  fs::path work() const { return dir_.path() / "work"; }
  const supervisor::AgentRuntimeSupervisor& sup() { return service_->supervisor(); }

  // Equal arguments name the same process, so tests call key() afresh instead of keeping one.
  // Another hash leads to another process. The permission mode is part of the identity too: the
  // host tool test needs Default, because the agent is then expected to ask before a tool runs.
  PiProcessKey key(std::string hash = kHashA, chat::ChatPermissionMode mode = chat::ChatPermissionMode::FullAccess) {
    return *PiProcessKey::make("chat-1", work().string(), "openai_compatible", "acct-1", std::move(hash), mode);
  }

  // Needs SetUp() to have filled the endpoint and token. The spec names an account but holds no
  // API key; the agent obtains the key through the control server.
  contracts::SidecarLaunchSpec own_key_spec() {
    contracts::SidecarLaunchSpec spec;
    spec.node_executable = node_;
    spec.script = host_script();
    spec.data_dir = dir_.path() / "agent-data";
    spec.control_endpoint = endpoint_;
    spec.capability_token = token_;
    spec.provider_account_map = {{"openai_compatible", "acct-1"}};
    // The provider name has to be the same here, in the account map and in the process key. The
    // agent appends its own path to the base URL: "/v1" leads to requests for
    // "/v1/chat/completions".
    spec.provider_configs = {{"openai_compatible",
                              {{"name", "Test"},
                               {"baseUrl", llm_.url("/v1")},
                               {"api", "openai-completions"},
                               {"authHeader", true},
                               {"models", json::array({model_entry("m1")})}}}};
    spec.response_locale = "en-US";
    spec.timeout_ms = 60'000;
    return spec;
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failure the
  // caller gets an empty summary and continues.
  contracts::AgentProcessSummary spawn(const PiProcessKey& k, contracts::SidecarLaunchSpec spec) {
    auto summary = run(sup().spawn_or_reuse(k, std::move(spec)));
    EXPECT_TRUE(summary) << summary.error().display();
    return summary.value_or(contracts::AgentProcessSummary{});
  }

  // For a key whose process is running; tests that expect none look at the result of process()
  // itself.
  int pid_of(const PiProcessKey& k) { return run(sup().process(k)).value()->child->child.pid(); }

  // Envelopes up to and including the next "agent_settled".
  std::vector<event::AgentEventEnvelope> until_settled(runtime::Broadcast<event::AgentEventEnvelope>::Receiver& events) {
    std::vector<event::AgentEventEnvelope> seen;
    while (true) {
      auto envelope = run(events.receive());
      EXPECT_TRUE(envelope);
      // Without an envelope there is nothing to read, so the loop ends with what has been seen so
      // far, after the failure was recorded.
      if (!envelope) return seen;
      seen.push_back(*envelope);
      if (envelope->event_type == "agent_settled") return seen;
    }
  }

  // The id is derived from the type, "get_entries" giving "get_entries-1". On failure the caller
  // gets a JSON null.
  json request(const PiProcessKey& k, std::string type) {
    auto answer = run(sup().request_official_command(k, {{"type", type}, {"id", type + "-1"}}, std::nullopt, 20s));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer.value_or(json());
  }

  static inline fs::path node_;
  // First of the non-static members: the loopback model and the service fixture are built on it,
  // and reverse destruction lets it outlive them.
  runtime::Runtime rt_{4};
  platform_node_runtime::testing::TempDir dir_;
  FakeLlmProvider llm_{rt_.executor()};
  std::shared_ptr<testing::StubTools> tools_ = std::make_shared<testing::StubTools>();
  std::shared_ptr<testing::StubCredentials> credentials_ = std::make_shared<testing::StubCredentials>();
  std::string endpoint_;
  std::string token_;
  testing::ServiceFixture fixture_{rt_};
  std::shared_ptr<service::AgentRuntimeService> service_ = fixture_.service();
};

// Needs neither model nor agent process: the script loads its package and exits. That the program
// ran and that it returned 0 are checked apart, so a load error shows its stderr text.
TEST_F(RealAgentTest, DoctorLoadsThePackage) {
  runtime::ChildSpec spec;
  spec.program = node_.string();
  spec.args = {host_script().string(), "--doctor"};
  auto done = run(runtime::run_to_completion(spec, 60s));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->status.code, 0) << done->stderr_text;
}

// The first agent after an installation finds the package compiled.
TEST_F(RealAgentTest, TheDoctorLeavesThePackagesCompiledCodeInTheAgentsFolder) {
  // The same folder as data_dir in own_key_spec(). This is what lets the agent started below meet
  // the code that the doctor left there.
  const auto data = dir_.path() / "agent-data";
  auto done = run(service::run_doctor(node_, host_script(), 60s, data));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(fs::is_directory(data / "compile-cache"));
  // One file per compiled module; the package's main part is by far the largest.
  std::uintmax_t largest = 0;
  // Subfolders are searched as well. The folder's existence alone would prove little, so the
  // largest file must exceed 262,144 bytes.
  for (const auto& entry : fs::recursive_directory_iterator(data / "compile-cache"))
    if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
  EXPECT_GT(largest, 256u * 1024) << "no compiled code of the package was kept";
  // Node keeps compiled code per set of V8 flags: an agent that answered and
  // kept its own code found the doctor's, under the same flags.
  llm_.on_chat(FakeLlmProvider::chat_stream({"ok"}));
  spawn(key(), own_key_spec());
  auto process = run(sup().process(key())).value();
  auto events = process->events.subscribe();
  ASSERT_TRUE(run(sup().send_rpc_command(key(), rpc::PiRpcCommand::prompt("p", "hi"), "run-1")));
  (void)until_settled(events);
  int kept = 0;
  // A directory adds one and a plain file adds nothing, so this counts the sets of compiled code.
  for (const auto& entry : fs::directory_iterator(data / "compile-cache")) kept += entry.is_directory();
  EXPECT_EQ(kept, 1) << "the agent compiled the package under other flags than the doctor";
}

TEST_F(RealAgentTest, OfficialRequestsReturnTheWholeAnswer) {
  spawn(key(), own_key_spec());
  // The service makes up the request id itself from the command name, hence the check for a prefix
  // and not for a full id.
  auto models = run(service_->request_official(key(), "get_available_models", json::object(), std::nullopt));
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_TRUE(service::ensure_rpc_success(*models));
  EXPECT_TRUE((*models)["id"].get<std::string>().starts_with("get_available_models-"));
  EXPECT_TRUE((*models)["data"]["models"].is_array());

  // The level passes through the service's normalisation first, and the real agent must accept
  // what comes out.
  auto level = service::normalize_thinking_level("disabled");
  ASSERT_TRUE(level);
  auto set = run(service_->request_official(key(), "set_thinking_level", {{"level", *level}}, std::nullopt));
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_TRUE(service::ensure_rpc_success(*set)) << *set;

  // An unknown command is still a delivered answer, so the outer result succeeds and carries
  // success false. ensure_rpc_success() is the step that turns it into an error.
  auto rejected = run(service_->request_official(key(), "no_such_command", json::object(), std::nullopt));
  ASSERT_TRUE(rejected) << rejected.error().display();
  EXPECT_EQ((*rejected)["success"], false);
  EXPECT_EQ(service::ensure_rpc_success(*rejected).error().detail(),
            "Pi rejected official RPC command: no_such_command");

  // request_official() does not start an agent: a key without a running process fails, although
  // one with another hash is up.
  auto other = key(kHashB);
  auto missing = run(service_->request_official(other, "get_state", json::object(), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "no reusable runtime process matches the requested route");
}

TEST_F(RealAgentTest, OwnKeyRunStreamsEnvelopesAndEntries) {
  llm_.on_chat(text_reply("Hello there"));
  // Must exist before the spawn: the child is compared against descriptors that this process holds
  // open at that moment.
  const orvane::testing::InheritableDescriptors held;
  auto ready = spawn(key(), own_key_spec());
  EXPECT_FALSE(ready.runtime_session_id.empty());
  EXPECT_EQ(ready.state, contracts::AgentProcessState::Idle);
  const int pid = pid_of(key());
  // Its standard streams and what it opened itself: nothing this process holds.
  ASSERT_TRUE(orvane::testing::process_alive(pid));
  EXPECT_EQ(orvane::testing::inherited_descriptors(pid), std::vector<std::string>{});
  // The same key again must give back the running process; the unchanged pid proves it.
  spawn(key(), own_key_spec());
  EXPECT_EQ(pid_of(key()), pid);

  auto process = run(sup().process(key())).value();
  auto events = process->events.subscribe();
  ASSERT_TRUE(run(sup().send_rpc_command(key(), rpc::PiRpcCommand::prompt("p1", "hi"), "run-1")));
  auto seen = until_settled(events);

  std::vector<std::string> types;
  std::vector<json> entries;
  // The sequence has to rise strictly, but gaps are allowed. The run id given with the prompt must
  // be on each envelope, including the last one.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].run_id, "run-1") << seen[i].event_type;
    if (i > 0) {
      EXPECT_LT(seen[i - 1].sequence, seen[i].sequence);
    }
    types.push_back(seen[i].event_type);
    if (seen[i].event_type == "entry_appended") entries.push_back(seen[i].payload["entry"]);
  }
  // Gives the index of the first envelope of a type, or the number of envelopes if there is none.
  // A missing "message_update" therefore gets the highest value and fails the comparison with
  // "agent_end".
  auto position = [&](std::string_view type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(position("agent_start"), position("message_update"));
  EXPECT_LT(position("message_update"), position("agent_end"));
  EXPECT_LT(position("agent_end"), position("agent_settled"));
  // A plain exchange appends two entries, the prompt first and then the reply.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["message"]["role"], "user");
  EXPECT_EQ(entries[1]["message"]["role"], "assistant");

  auto posts = llm_.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path(), "/v1/chat/completions");
  EXPECT_EQ(posts[0].header("Authorization").value_or(""), "Bearer sk-test-1");
  // The key may travel in the request header but must not show in the process's environment or its
  // error output. Entries in this file are separated by zero bytes, which std::string keeps, so
  // the search covers the text past the first one.
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string env_text((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_EQ(env_text.find("sk-test-1"), std::string::npos);
  EXPECT_EQ(run(process->stderr_tail()).find("sk-test-1"), std::string::npos);

  auto listed = request(key(), "get_entries");
  EXPECT_EQ(listed["success"], true);
  // The leaf is the newest entry, here the assistant's reply. The list may hold further entries,
  // so the two known ids are searched for and the length is not checked.
  EXPECT_EQ(listed["data"]["leafId"], entries[1]["id"]);
  std::vector<json> ids;
  for (const auto& entry : listed["data"]["entries"]) ids.push_back(entry["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), entries[0]["id"]), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), entries[1]["id"]), ids.end());
  auto tree = request(key(), "get_tree");
  EXPECT_EQ(tree["data"]["leafId"], entries[1]["id"]);
  EXPECT_TRUE(tree["data"]["tree"].is_array());

  // Another snapshot: the first process group is gone before the new one runs.
  spawn(key(kHashB), own_key_spec());
  EXPECT_NE(pid_of(key(kHashB)), pid);
  // A process that has exited but was not reaped keeps its folder under /proc, so this also shows
  // that the supervisor has waited for it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(run(sup().process(key())));
}

// A long conversation within the agent's bounded heap: forty turns, each a
// tool call and then a reply of about 2,000 words, on one agent process (the
// whole conversation stays below the loopback model's 1 MiB request limit).
TEST_F(RealAgentTest, FortyTurnsWithToolCallsAndLongRepliesRunOnOneAgent) {
  constexpr int kTurns = 40;
  {
    // The inner block closes the file, and so writes it out, before an agent can read it. It lies
    // in the agent's working directory, where the relative path "a" of the tool call points.
    std::ofstream file(work() / "a");
    for (int line = 0; line < 40; ++line) file << "line " << line << " of the file the agent reads every turn\n";
  }
  std::string words;
  // The words add up to 13,790 characters, or about 552,000 over forty turns. The file has 1,870
  // bytes and adds some 75,000 more, which keeps the texts well under the 1 MiB limit.
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i % 97) + " ";
  // Queues the whole conversation in advance, two replies a turn in the order the agent will ask
  // for them: the tool call, then the long text.
  for (int turn = 0; turn < kTurns; ++turn) {
    // Built here and not by tool_call_reply(), because the calls share one conversation and need
    // ids of their own, "call-0" to "call-39".
    json call = {{"index", 0}, {"id", "call-" + std::to_string(turn)}, {"type", "function"},
                 {"function", {{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}}};
    llm_.on_chat(fakes::Reply::sse({{chunk({{"role", "assistant"}, {"tool_calls", json::array({call})}})},
                                    {chunk(json::object(), "tool_calls")},
                                    {"data: [DONE]\n\n"}}));
    std::vector<std::string> pieces;
    // Cuts the text into 115 deltas, 114 of 120 characters and a last one of 110. The marker added
    // to that last piece shows later that the stream arrived to its end and belongs to the right
    // turn.
    for (std::size_t at = 0; at < words.size(); at += 120) pieces.push_back(words.substr(at, 120));
    pieces.back() += "end of reply " + std::to_string(turn);
    llm_.on_chat(FakeLlmProvider::chat_stream(pieces));
  }
  // Room for the whole conversation: a compaction would ask the model for a summary.
  auto spec = own_key_spec();
  spec.provider_configs["openai_compatible"]["models"][0]["contextWindow"] = 10'000'000;
  spawn(key(), std::move(spec));
  const int pid = pid_of(key());
  auto process = run(sup().process(key())).value();
  auto events = process->events.subscribe();
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto n = std::to_string(turn);
    ASSERT_TRUE(run(sup().send_rpc_command(key(), rpc::PiRpcCommand::prompt("p" + n, "turn " + n), "run-" + n)));
    std::string text;
    bool tool_ran = false;
    for (const auto& envelope : until_settled(events)) {
      // A missing "isError" counts as an error, so the flag turns true only on an explicit
      // success.
      if (envelope.event_type == "tool_execution_end") tool_ran = !envelope.payload.value("isError", true);
      // Updates also report other steps of a message, such as a tool call being built. Only text
      // deltas are joined; the type is tested first, so the payload is not searched for other
      // envelopes.
      if (envelope.event_type == "message_update" &&
          envelope.payload["assistantMessageEvent"].value("type", "") == "text_delta")
        text += envelope.payload["assistantMessageEvent"].value("delta", "");
    }
    EXPECT_TRUE(tool_ran) << "turn " << turn;
    ASSERT_TRUE(text.ends_with("end of reply " + n)) << "turn " << turn << ": " << text.substr(0, 200);
  }
  EXPECT_EQ(pid_of(key()), pid);
  // Eighty requests: each turn asks once for the tool call and once more with the tool's result.
  EXPECT_EQ(llm_.requests().size(), 2u * kTurns);
  const auto entries = request(key(), "get_entries")["data"]["entries"];
  int replies = 0;
  // Entries without a message are possible, so the field is checked before its role. Both halves
  // of a turn, the tool call and the text, count as assistant messages.
  for (const auto& entry : entries)
    if (entry.contains("message") && entry["message"].value("role", "") == "assistant") ++replies;
  EXPECT_EQ(replies, 2 * kTurns);
}

TEST_F(RealAgentTest, ManagedRouteSendsTheDeviceTokenAndLiteralHeaders) {
  fakes::FakeCloud cloud(rt_.executor());
  cloud.on("POST", "/v1/chat/completions", text_reply("managed"));
  auto spec = own_key_spec();
  // Replaces the own-key setup as a whole: the account map names the managed pair whose credential
  // SetUp() stored, and the own-key entries are cleared so that the managed document is the one
  // source of the provider.
  spec.provider_account_map = {{"orvane", "__orvane_managed__"}};
  spec.provider_configs.clear();
  json managed_model = model_entry("orvane-model");
  // The managed entry names no API, neither on the model nor beside the base URL, and the request
  // must still arrive as a chat completion.
  managed_model.erase("api");
  spec.managed_provider_config = json{{"name", "Orvane"},
                                      {"baseUrl", cloud.base_url() + "/v1"},
                                      {"authHeader", true},
                                      {"headers",
                                       {{"x-orvane-session-id", "HOME"}, {"x-orvane-client-surface", "agent_runtime"}}},
                                      {"models", json::array({managed_model})}};
  // The chat session id "HOME" also names a variable: it must still be sent as it is.
  auto k = *PiProcessKey::make("HOME", work().string(), "orvane", "__orvane_managed__", kHashA,
                               chat::ChatPermissionMode::FullAccess);
  spawn(k, spec);
  // The session "HOME" has no control server of its own. The agent uses the one in its launch
  // spec, which the service keeps under "chat-1".
  auto events = run(sup().process(k)).value()->events.subscribe();
  ASSERT_TRUE(run(sup().send_rpc_command(k, rpc::PiRpcCommand::prompt("p1", "hi"), "run-m")));
  until_settled(events);
  auto posts = cloud.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization").value_or(""), "Bearer dev-1");
  EXPECT_EQ(posts[0].header("x-orvane-session-id").value_or(""), "HOME");
  EXPECT_EQ(posts[0].header("x-orvane-client-surface").value_or(""), "agent_runtime");
}

TEST_F(RealAgentTest, HostToolsAskInDefaultModeAndRunOnceWhenConfirmed) {
  auto tool = testing::descriptor("lookup");
  // The schema has to allow the "path" argument that tool_call_reply() sends with the call.
  tool.input_schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  tools_->descriptors = {tool};
  // The text is a marker that is looked for in the next model request, which shows that the
  // handler's result made its way back through the agent.
  tools_->on_call = [](std::string, std::string) -> runtime::Task<Result<json>> {
    co_return json{{"result", {{"content", {{{"type", "text"}, {"text", "tool-output-42"}}}}, {"isError", false}}}};
  };
  llm_.on_chat(tool_call_reply("lookup"));
  auto k = key(kHashA, chat::ChatPermissionMode::Default);
  spawn(k, own_key_spec());
  auto process = run(sup().process(k)).value();
  auto events = process->events.subscribe();
  ASSERT_TRUE(run(sup().send_rpc_command(k, rpc::PiRpcCommand::prompt("p1", "use the tool"), "run-t")));

  // Reads past other envelopes to the next question from the agent and gives its payload, or null
  // once the stream ends. It shares the receiver with until_settled(), which then continues after
  // the question.
  auto ask = [&] {
    while (true) {
      auto envelope = run(events.receive());
      if (!envelope) return json();
      if (envelope->event_type == "extension_ui_request") return envelope->payload;
    }
  };
  auto confirm = ask();
  EXPECT_EQ(confirm["method"], "confirm");
  EXPECT_EQ(confirm["callId"], "call-1");
  EXPECT_EQ(confirm["capabilityId"], "cap.lookup");
  EXPECT_EQ(confirm["schemaHash"], "hash-lookup");
  // Queued before the confirmation, because the agent asks the model again as soon as the tool has
  // answered.
  llm_.on_chat(text_reply("done"));
  // The answer must carry the id of the question, or the agent could not match the two.
  ASSERT_TRUE(run(sup().send_official_command(
      k, {{"type", "extension_ui_response"}, {"id", confirm["id"]}, {"confirmed", true}}, std::nullopt)));
  until_settled(events);
  EXPECT_EQ(tools_->calls.load(), 1);
  auto posts = llm_.requests();
  // The first request brought the tool call, the second carries the tool's output.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find("tool-output-42"), std::string::npos);

  // Declined: the model gets a tool error and the handler never runs.
  llm_.on_chat(tool_call_reply("lookup"));
  ASSERT_TRUE(run(sup().send_rpc_command(k, rpc::PiRpcCommand::prompt("p2", "again"), "run-u")));
  auto second = ask();
  // Needed for a refusal too, since the model is told about it and replies.
  llm_.on_chat(text_reply("ok"));
  ASSERT_TRUE(run(sup().send_official_command(
      k, {{"type", "extension_ui_response"}, {"id", second["id"]}, {"confirmed", false}}, std::nullopt)));
  until_settled(events);
  // Still the one call from the confirmed round.
  EXPECT_EQ(tools_->calls.load(), 1);
}

TEST_F(RealAgentTest, AbortMidStreamSettlesAndShutdownEmptiesTheService) {
  // The reply's text comes at once and its end is held back for three seconds, leaving time to
  // abort in between.
  llm_.on_chat(text_reply("slow", 3000ms));
  spawn(key(), own_key_spec());
  auto events = run(sup().process(key())).value()->events.subscribe();
  ASSERT_TRUE(run(sup().send_rpc_command(key(), rpc::PiRpcCommand::prompt("p1", "hi"), "run-a")));
  // Waits for the first update so that the abort lands in an open stream and not before the model
  // has answered.
  while (true) {
    auto envelope = run(events.receive());
    ASSERT_TRUE(envelope);
    if (envelope->event_type == "message_update") break;
  }
  // The grace period is five seconds. The process must come through the abort: it is looked up
  // again below and has to be idle, ready for another run.
  auto aborted = run(sup().abort_with_grace(key(), "abort-1", 5s));
  ASSERT_TRUE(aborted) << aborted.error().display();
  EXPECT_TRUE(*aborted);
  EXPECT_EQ(run(run(sup().process(key())).value()->state()), contracts::AgentProcessState::Idle);

  EXPECT_EQ(run(service_->control_server_count()), 1u);
  ASSERT_TRUE(run(service_->shutdown()));
  // Shutdown removes both kinds of state, the agent process and the control server that was
  // counted just before.
  EXPECT_FALSE(run(sup().process(key())));
  EXPECT_EQ(run(service_->control_server_count()), 0u);
}

// The real agent's stream through the event pump: the reply's deltas reach
// the page in order, its usage and text settle the run's rows.
TEST_F(RealAgentTest, TheEventPumpProjectsARealRunAndSettlesIt) {
  const json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  // The text is split into "Hel" and "lo", so the stored "Hello" proves that the deltas were
  // joined in order. The usage comes after the stop chunk, in a chunk of its own with an empty
  // list of choices.
  llm_.on_chat(fakes::Reply::sse({{chunk({{"role", "assistant"}, {"content", "Hel"}})},
                                  {chunk({{"content", "lo"}})},
                                  {chunk(json::object(), "stop")},
                                  {FakeLlmProvider::sse_data({{"id", "c1"}, {"object", "chat.completion.chunk"},
                                                              {"created", 1}, {"model", "m1"},
                                                              {"choices", json::array()}, {"usage", usage}})},
                                  {"data: [DONE]\n\n"}}));
  auto& db = fixture_.providers;
  // Sets up the rows as they stand in the middle of a run: a busy agent session, an empty
  // assistant message and a running run. Their ids must match those in the tracked run below,
  // since the final checks read these rows again.
  db.exec("INSERT INTO chat_sessions (id, status) VALUES ('chat-1', 'active')");
  db.exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
          "working_directory, provider_id, resource_snapshot_hash, status) VALUES ('as-1', 'chat-1', 'rs-1', "
          "'/tmp/rs-1', '/tmp', 'openai_compatible', 'h', 'busy')");
  db.exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('u-1', 'chat-1', 'user', 'hi'), "
          "('a-1', 'chat-1', 'assistant', '')");
  db.exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash) "
          "VALUES ('run-1', 'as-1', 'openai_compatible', 'm1', 'running', 'h')");
  spawn(key(), own_key_spec());
  // Pump and tracking are both in place before the prompt goes out, so the first envelopes of the
  // run already find their reader and the run they belong to.
  ASSERT_TRUE(run(service::AgentRuntimeService::launch_event_pump(service_, key())));
  // Ties the run to its process key, its agent session and the two messages.
  service::TrackedRun tracked;
  tracked.summary.execution_id = "run-1";
  tracked.summary.session_id = "chat-1";
  tracked.summary.status = "running";
  tracked.process_key = key();
  tracked.agent_session_id = "as-1";
  tracked.user_message_id = "u-1";
  tracked.assistant_message_id = "a-1";
  tracked.liveness = service::RunLiveness::create("2026-01-01T00:00:00+00:00");
  tracked.started = std::chrono::steady_clock::now();
  run(service_->track_run("run-1", std::move(tracked)));
  // Waits for the agent to accept the prompt, not for the run to end. The reply comes later
  // through the pump, hence the polling below.
  auto accepted = run(sup().request_rpc(key(), rpc::PiRpcCommand::prompt("prompt-run-1", "hi"), "run-1", 20s));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(service::ensure_rpc_success(*accepted));

  std::vector<json> events;
  // Polls for up to 30 seconds, 600 rounds of 50 ms. The list is rebuilt in each round from the
  // events published so far, and the wait ends when the newest one is "settled".
  for (int i = 0; i < 600; ++i) {
    events.clear();
    for (const auto& payload : fixture_.events_named("agent:event")) events.push_back(json(payload));
    if (!events.empty() && events.back()["event"]["kind"] == "settled") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"]["kind"], "settled");
  EXPECT_EQ(events.back()["event"]["status"], "completed");
  std::vector<std::string> phases;
  for (const auto& payload : events) {
    const auto& event = payload["event"];
    // Events for the user's message are left out, so the first and last phase belong to the reply.
    if (event["kind"] == "message" && event["role"] == "assistant") phases.push_back(event["phase"]);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "start");
  EXPECT_EQ(phases.back(), "end");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "update"), phases.end());
  const auto& summary = events.back()["event"]["summary"];
  // These are the figures of the usage chunk, and one model call because the reply asked for no
  // tool.
  EXPECT_EQ(summary["usage"]["inputTokens"], 10);
  EXPECT_EQ(summary["usage"]["outputTokens"], 5);
  EXPECT_EQ(summary["usage"]["modelCallCount"], 1);
  EXPECT_EQ(db.scalar("SELECT content FROM chat_messages WHERE id = 'a-1'"), "Hello");
  EXPECT_EQ(db.scalar("SELECT status FROM agent_runs WHERE id = 'run-1'"), "settled");
  // The comparison yields 1 or 0, so "ready/1" checks in one value that the session is free again
  // and that its leaf entry was recorded.
  EXPECT_EQ(db.scalar("SELECT status || '/' || (current_leaf_entry_id IS NOT NULL) FROM agent_sessions"), "ready/1");
  EXPECT_EQ(db.scalar("SELECT agent_entry_id IS NOT NULL FROM chat_messages WHERE id = 'a-1'"), "1");
}

}  // namespace
}  // namespace orvane::agent_runtime
