// The supervisor against stand-in agents (tests/agent_runtime/standins): sh
// scripts that speak the JSON lines and can be made to stay silent, refuse,
// misbehave or start a grandchild, through real child processes.
#include "agent_runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "agent_runtime/bridge_test_support.hpp"
#include "fakes/block_on.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/eventually.hpp"
#include "support/test_paths.hpp"

namespace orvane::agent_runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives AgentRuntimeSupervisor through start, handshake, commands, events, abort, kill and
// shutdown, with shell scripts as the child processes. A PiProcessKey names a process and a
// SidecarLaunchSpec tells how to start it; the fixture builds both and blocks the test thread on
// the supervisor's coroutines. Results are read from the returned values, the state of the
// SupervisedProcess, its event and frame broadcasts, and the operating system by pid. A test that
// waits for an event subscribes before it sends the prompt that causes it.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kToken(40, 't');

fs::path standin(std::string_view name) { return orvane::testing::tests_dir() / "agent_runtime" / "standins" / name; }

using testing::process_alive;

// Reads the environment the kernel recorded when the process last called exec, so later changes
// made inside the script do not show. Entries end in a NUL byte and are split at the first '=',
// which leaves any further '=' in the value: "A=b=c" gives A with "b=c".
std::map<std::string, std::string> environ_of(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::map<std::string, std::string> vars;
  std::istringstream entries(text);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

class AgentSupervisorTest : public ::testing::Test {
 protected:
  // Blocks the calling test thread until the coroutine has finished on rt_, so steps written one
  // after the other also happen in that order.
  template <typename T>
  T run(runtime::Task<T> task) {
    return fakes::block_on(rt_, std::move(task));
  }

  // Equal arguments give equal keys, so tests call key() again to name the same process instead of
  // keeping the first key. Changing only the hash stays within the session; another session name
  // gives an agent that can live beside the first.
  PiProcessKey key(std::string hash = kHashA, std::string session = "chat-1") {
    auto made = PiProcessKey::make(std::move(session), dir_.path().string(), "openai", std::nullopt, std::move(hash),
                                   chat::ChatPermissionMode::Default);
    EXPECT_TRUE(made);
    return *made;
  }

  // Gives a specification that passes validation, with a shell script in the place of the node
  // executable. The ten-second limit leaves a normal start ample time; handshake tests pass a
  // shorter one.
  SidecarLaunchSpec spec(std::string_view script = "agent.sh", std::uint64_t timeout_ms = 10'000) {
    SidecarLaunchSpec spec;
    spec.node_executable = standin("node.sh");
    spec.script = standin(script);
    spec.data_dir = dir_.path() / "data";
    spec.control_endpoint = "unix:///tmp/unused.sock";
    spec.capability_token = kToken;
    spec.response_locale = "zh-CN";
    spec.timeout_ms = timeout_ms;
    return spec;
  }

  // Takes two calls because spawn_or_reuse returns a summary, and the process object has to be
  // looked up by key. The shared pointer lets a test read the state of a process that the
  // supervisor has since removed.
  std::shared_ptr<SupervisedProcess> spawn(const PiProcessKey& k, SidecarLaunchSpec s) {
    auto summary = run(supervisor_.spawn_or_reuse(k, std::move(s)));
    EXPECT_TRUE(summary) << summary.error().display();
    auto process = run(supervisor_.process(k));
    EXPECT_TRUE(process);
    return *process;
  }

  std::shared_ptr<SupervisedProcess> spawn_ready() { return spawn(key(), spec()); }

  Result<void> prompt(const PiProcessKey& k, std::string message, std::optional<std::string> run_id = std::nullopt) {
    return run(supervisor_.send_rpc_command(k, rpc::PiRpcCommand::prompt("p-" + message, message), run_id));
  }

  // Receives envelopes until one of `type` arrives.
  event::AgentEventEnvelope next_event(runtime::Broadcast<event::AgentEventEnvelope>::Receiver& events,
                                       std::string_view type) {
    // Events of other types are consumed on the way, so successive calls must ask for types in the
    // order they arrive. A closed channel fails the test and returns an empty envelope; while the
    // channel stays open there is no time limit here.
    while (true) {
      auto received = run(events.receive());
      EXPECT_TRUE(received);
      if (!received) return {};
      if (received->event_type == type) return *received;
    }
  }

  AgentProcessState state_of(SupervisedProcess& process) { return run(process.state()); }

  // Polls, because a state change caused by the agent's output arrives some time after the command
  // that provoked it has returned.
  void wait_for_state(SupervisedProcess& process, AgentProcessState wanted) {
    EXPECT_TRUE(orvane::testing::eventually([&] { return state_of(process) == wanted; }));
  }

  // Declared first and so destroyed last: the supervisor goes before the runtime on which its
  // coroutines ran.
  runtime::Runtime rt_{2};
  platform_node_runtime::testing::TempDir dir_;
  AgentRuntimeSupervisor supervisor_;
};

TEST(AgentSupervisorLaunch, ProcessKeyAndLaunchChecks) {
  // A snapshot hash has exactly 64 characters, so 63 and 65 are refused, and a capital 'A' is
  // refused even at the right length.
  for (auto [hash, ok] : std::vector<std::pair<std::string, bool>>{
           {kHashA, true}, {std::string(63, 'a') + "A", false}, {std::string(63, 'a'), false}, {kHashA + "a", false}}) {
    auto made = PiProcessKey::make("s", "/w", "p", std::nullopt, hash, chat::ChatPermissionMode::FullAccess);
    EXPECT_EQ(made.has_value(), ok) << hash;
    if (!made) {
      EXPECT_EQ(made.error().detail(), "process key fields must be non-empty and include a valid snapshot hash");
    }
  }
  // A session name of spaces alone counts as empty.
  EXPECT_FALSE(PiProcessKey::make("  ", "/w", "p", std::nullopt, kHashA, chat::ChatPermissionMode::FullAccess));
  auto a = PiProcessKey::make("s", "/w", "p", std::nullopt, kHashA, chat::ChatPermissionMode::FullAccess);
  auto b = PiProcessKey::make("s", "/w", "p", "acct", kHashA, chat::ChatPermissionMode::FullAccess);
  auto c = PiProcessKey::make("s", "/w", "p", std::nullopt, kHashA, chat::ChatPermissionMode::Default);
  // Account and permission mode are part of a key's identity: two keys that differ in just one of
  // them name different processes.
  EXPECT_FALSE(*a == *b);
  EXPECT_FALSE(*a == *c);

  SidecarLaunchSpec base;
  base.node_executable = "/usr/bin/node";
  base.script = "/r/host.mjs";
  base.data_dir = "/d";
  base.control_endpoint = "unix://";
  // The shortest token that passes; the first case below takes one character away and is refused.
  // The timeout of 1 is likewise the smallest that passes.
  base.capability_token = std::string(32, 't');
  base.response_locale = "en-US";
  base.timeout_ms = 1;
  ASSERT_TRUE(validate_launch_spec(base));
  struct Case {
    std::function<void(SidecarLaunchSpec&)> change;
    std::string message;
  };
  const std::string explicit_text = "sidecar launch paths, control endpoint, and timeout must be explicit";
  // Each case spoils the valid base. The third spoils two fields at once, a relative script and a
  // bad locale, to pin that the path check reports before the locale check. The last one shows
  // that the endpoint scheme is matched with regard to case.
  const std::vector<Case> cases = {
      {[](auto& s) { s.capability_token = std::string(31, 't'); }, explicit_text},
      {[](auto& s) { s.timeout_ms = 0; }, explicit_text},
      {[](auto& s) { s.script = "host.mjs", s.response_locale = "zh_CN"; }, explicit_text},
      {[](auto& s) { s.existing_session_path = "rel.jsonl"; }, "existing agent session path must be absolute"},
      {[](auto& s) { s.response_locale = "zh_CN"; }, "sidecar response locale must be zh-CN or en-US"},
      {[](auto& s) { s.response_locale = "zh"; }, "sidecar response locale must be zh-CN or en-US"},
      {[](auto& s) { s.doc_ai_environment["OTHER"] = "x"; }, "sidecar doc-ai environment contains an unsupported entry"},
      {[](auto& s) { s.doc_ai_environment["ORVANE_DOC_AI_MODULE"] = " "; },
       "sidecar doc-ai environment contains an unsupported entry"},
      {[](auto& s) { s.doc_ai_environment["ORVANE_DOC_AI_PYTHON"] = "python3"; }, "sidecar doc-ai paths must be absolute"},
      {[](auto& s) { s.control_endpoint = "UNIX://x"; }, "sidecar control endpoint must use unix:// or npipe://"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change cannot cause the refusal expected of the
    // next.
    SidecarLaunchSpec changed = base;
    c.change(changed);
    auto refused = validate_launch_spec(changed);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().detail(), c.message);
  }
  // The module entry only has to be non-blank, whereas the Python entry must be an absolute path.
  base.doc_ai_environment["ORVANE_DOC_AI_MODULE"] = "relative.module";
  EXPECT_TRUE(validate_launch_spec(base));
}

TEST_F(AgentSupervisorTest, ReadinessAndTheChildsEnvironment) {
  ::setenv("ORVANE_TEST_OUTSIDE_ALLOW_LIST", "leak", 1);
  // Started while the extra variable is set in this process, so a child that simply inherited the
  // environment would have it.
  auto process = spawn_ready();
  ::unsetenv("ORVANE_TEST_OUTSIDE_ALLOW_LIST");
  auto summary = run(process->summary());
  EXPECT_EQ(summary.runtime_session_id, "standin-session");
  EXPECT_EQ(summary.session_file, "/tmp/standin.jsonl");
  EXPECT_EQ(summary.state, AgentProcessState::Idle);
  EXPECT_TRUE(run(supervisor_.is_ready(key())));

  auto vars = environ_of(process->child->child.pid());
  std::vector<std::string> allowed = {"PATH", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "HOME", "USERPROFILE",
                                      "SHELL", "SYSTEMROOT", "WINDIR", "PATHEXT"};
  for (const auto& [name, value] : vars) {
    // The names skipped here are set for the child by the supervisor and are compared one by one
    // further down; what remains must be on the list and carry this process's own value.
    if (name.starts_with("ORVANE_") || name == "MALLOC_MMAP_THRESHOLD_") continue;
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), name) != allowed.end()) << name;
    EXPECT_EQ(value, std::getenv(name.c_str()) ? std::getenv(name.c_str()) : "") << name;
  }
  // Its allocator maps large blocks apart, so that a settled agent keeps no freed heap.
  EXPECT_EQ(vars["MALLOC_MMAP_THRESHOLD_"], "262144");
  // Needs a check of its own, because the loop above passes over names that begin with ORVANE_.
  EXPECT_FALSE(vars.contains("ORVANE_TEST_OUTSIDE_ALLOW_LIST"));
  EXPECT_EQ(vars["ORVANE_PROVIDER_CONFIGS"], "{}");
  EXPECT_EQ(vars["ORVANE_PROVIDER_ACCOUNT_MAP"], "{}");
  EXPECT_EQ(vars["ORVANE_ADDITIONAL_SKILL_PATHS"], "[]");
  EXPECT_EQ(vars["ORVANE_PERMISSION_MODE"], "default");
  EXPECT_EQ(vars["ORVANE_AGENT_CWD"], dir_.path().string());
  // Optional settings that the specification leaves out give no variable at all, rather than an
  // empty one.
  EXPECT_FALSE(vars.contains("ORVANE_MANAGED_PROVIDER_CONFIG"));
  EXPECT_FALSE(vars.contains("ORVANE_AGENT_SESSION_PATH"));
}

TEST_F(AgentSupervisorTest, ReuseRetireAndReplace) {
  auto first = spawn_ready();
  const int first_pid = first->child->child.pid();
  auto bad = spec();
  bad.response_locale = "nope";  // a reused process never looks at the new specification
  ASSERT_TRUE(run(supervisor_.spawn_or_reuse(key(), bad)));
  EXPECT_EQ(run(supervisor_.process(key())).value()->child->child.pid(), first_pid);

  // Same session, different snapshot hash: the supervisor starts a new child and retires the old
  // one, whose process is gone and whose key no longer finds anything.
  auto second = spawn(key(kHashB), spec());
  EXPECT_NE(second->child->child.pid(), first_pid);
  EXPECT_FALSE(process_alive(first_pid));
  EXPECT_FALSE(run(supervisor_.process(key())));

  // A dead process of the same key is replaced by a new child.
  ASSERT_TRUE(run(supervisor_.force_kill(key(kHashB))));
  auto third = spawn(key(kHashB), spec());
  // Compares objects, not pids, since the system may hand out a pid again. The old object is still
  // held by `second`, so its address cannot have been reused.
  EXPECT_NE(third, second);
}

TEST_F(AgentSupervisorTest, HandshakeFailuresKillTheProcess) {
  struct Case {
    std::string script;
    OrvaneError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"silent.sh", OrvaneError::Kind::Timeout, "agent runtime readiness timed out"},
      {"refuse.sh", OrvaneError::Kind::RuntimeUnavailable, "boom"},
      {"string-success.sh", OrvaneError::Kind::RuntimeUnavailable, "agent runtime readiness failed"},
      {"no-data.sh", OrvaneError::Kind::RuntimeUnavailable, "get_state response has no data"},
  };
  for (const auto& c : cases) {
    // A session for each script, such as "chat-silent.sh", keeps the cases from retiring or
    // reusing one another's process.
    auto k = key(kHashA, "chat-" + c.script);
    auto refused = run(supervisor_.spawn_or_reuse(k, spec(c.script, 1000)));
    ASSERT_FALSE(refused) << c.script;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.script;
    EXPECT_EQ(refused.error().detail(), c.message) << c.script;
    // After a failed handshake the process stays registered under its key, marked Exited and no
    // longer ready. A failed launch, by contrast, leaves no entry.
    auto process = run(supervisor_.process(k));
    ASSERT_TRUE(process) << c.script;
    EXPECT_EQ(state_of(**process), AgentProcessState::Exited) << c.script;
    EXPECT_FALSE(process_alive((*process)->child->child.pid())) << c.script;
    EXPECT_FALSE(run(supervisor_.is_ready(k)));
  }
}

// A limit of one second that a start busy for three would pass: the wait
// goes on while the process works, and the silent one above still fails.
TEST_F(AgentSupervisorTest, AStartThatKeepsWorkingPastTheLimitIsWaitedFor) {
  auto k = key(kHashA, "chat-slow");
  auto ready = run(supervisor_.spawn_or_reuse(k, spec("slow-start.sh", 1000)));
  ASSERT_TRUE(ready) << ready.error().detail();
  EXPECT_TRUE(run(supervisor_.is_ready(k)));
}

TEST_F(AgentSupervisorTest, LaunchFailureRegistersNothing) {
  // The working directory in the key does not exist, while the specification itself is valid, so
  // the failure comes from the launch and carries the system's own error text.
  auto k = PiProcessKey::make("chat-x", (dir_.path() / "missing").string(), "openai", std::nullopt, kHashA,
                              chat::ChatPermissionMode::Default);
  auto refused = run(supervisor_.spawn_or_reuse(*k, spec()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "failed to launch agent runtime: No such file or directory");
  EXPECT_FALSE(run(supervisor_.process(*k)));
}

TEST_F(AgentSupervisorTest, RequestsAndCommandLines) {
  auto process = spawn_ready();
  auto events = process->events.subscribe();

  // A wait of zero is refused outright instead of being treated as an immediate timeout.
  auto zero = run(supervisor_.request_rpc(key(), rpc::PiRpcCommand::get_state("z"), std::nullopt, 0s));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().detail(), "RPC response timeout must be positive");
  auto blank = prompt(key(), "run", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().detail(), "run id must not be empty");
  // The refused command carries a run id on purpose: had the id been stored before the check, the
  // process would now report "run-x".
  auto refused = run(supervisor_.send_official_command(key(), {{"type", " "}, {"id", "o"}}, "run-x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(run(process->run_id()), "bootstrap");  // a refused command changes nothing
  EXPECT_EQ(state_of(*process), AgentProcessState::Idle);

  // The caller gets the whole response object, so the id in it shows that the answer belongs to
  // this request.
  auto late = run(supervisor_.request_rpc(key(), rpc::PiRpcCommand::get_state("late-1"), std::nullopt, 10s));
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_EQ((*late)["id"], "late-1");
  auto official = run(supervisor_.request_official_command(key(), {{"type", "get_entries"}, {"id", "g1"}},
                                                           std::nullopt, 10s));
  ASSERT_TRUE(official);
  EXPECT_EQ((*official)["command"], "get_entries");

  ASSERT_TRUE(prompt(key(), "events", "run-1"));
  EXPECT_EQ(state_of(*process), AgentProcessState::Running);
  auto turn = next_event(events, "turn_end");
  auto queue = next_event(events, "queue_update");
  EXPECT_EQ(turn.run_id, "run-1");
  // Envelopes carry the session of the process key, not the "standin-session" that the agent
  // reports about itself.
  EXPECT_EQ(turn.session_id, "chat-1");
  EXPECT_EQ(queue.sequence, turn.sequence + 2);  // the typeless frame used a number, the response none

  auto identity = run(supervisor_.refresh_session_identity(key(), "new-id", "/f.jsonl"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->runtime_session_id, "new-id");
  // A blank runtime session id is refused, even with a usable session file beside it.
  EXPECT_FALSE(run(supervisor_.refresh_session_identity(key(), " ", "/f.jsonl")));
}

TEST_F(AgentSupervisorTest, WaitersOnADeadAgentEndAtOnce) {
  spawn_ready();
  ASSERT_TRUE(prompt(key(), "ignore-abort"));
  const PiProcessKey waiting_key = key();  // outlives the request that borrows it
  // Started as a future because run() would block this thread, which has to issue the kill while
  // the request waits.
  auto waiting = boost::asio::co_spawn(
      rt_.executor(),
      supervisor_.request_rpc(waiting_key, rpc::PiRpcCommand::abort("never-answered"), std::nullopt, 20s),
      boost::asio::use_future);
  // Gives the request time to be sent and to start waiting; a kill that came first would test a
  // request to an agent already dead.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(run(supervisor_.force_kill(key())));
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  // The kind and text tell a closed channel from a wait that ran out its 20 seconds.
  EXPECT_EQ(ended.error().kind(), OrvaneError::Kind::RuntimeUnavailable);
  EXPECT_EQ(ended.error().detail(), "agent runtime response channel closed: channel closed");
}

TEST_F(AgentSupervisorTest, BadFramesFailAndKillTheProcess) {
  auto process = spawn_ready();
  ASSERT_TRUE(prompt(key(), "bad-frame"));
  // The prompt itself was accepted; the broken line is read afterwards, and reading it is what
  // ends the process.
  wait_for_state(*process, AgentProcessState::Exited);
  EXPECT_FALSE(process_alive(process->child->child.pid()));
}

// Covers the three outcomes of abort_with_grace: true when the agent is idle at the end and lives
// on, an error when it rejects the abort, and false when no answer came within the grace. In the
// last two the process is killed.
TEST_F(AgentSupervisorTest, AbortWithGrace) {
  auto process = spawn_ready();
  // With nothing running the abort still succeeds, and the agent stays usable for the prompt that
  // follows.
  auto idle = run(supervisor_.abort_with_grace(key(), "abort-idle", 5s));
  ASSERT_TRUE(idle) << idle.error().display();
  EXPECT_TRUE(*idle);
  EXPECT_EQ(state_of(*process), AgentProcessState::Idle);

  ASSERT_TRUE(prompt(key(), "run"));
  auto settled = run(supervisor_.abort_with_grace(key(), "abort-running", 5s));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
  EXPECT_EQ(state_of(*process), AgentProcessState::Idle);

  ASSERT_TRUE(prompt(key(), "refuse-abort"));
  auto rejected = run(supervisor_.abort_with_grace(key(), "abort-refused", 5s));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().detail(), "agent runtime rejected abort");
  EXPECT_EQ(state_of(*process), AgentProcessState::Exited);

  // The rejected abort ended the first agent, so the last case needs a new one; later calls must
  // use its key with the other hash.
  auto second = spawn(key(kHashB), spec());
  ASSERT_TRUE(prompt(key(kHashB), "ignore-abort"));
  // Unlike the timeout of request_rpc, a grace of zero is accepted: it leaves no time for an
  // answer, so the result is false and the agent is killed.
  auto unanswered = run(supervisor_.abort_with_grace(key(kHashB), "abort-zero", 0s));
  ASSERT_TRUE(unanswered);
  EXPECT_FALSE(*unanswered);
  EXPECT_EQ(state_of(*second), AgentProcessState::Exited);
}

TEST_F(AgentSupervisorTest, ForceKillTakesTheGrandchild) {
  auto process = spawn_ready();
  auto events = process->events.subscribe();
  ASSERT_TRUE(prompt(key(), "grandchild"));
  const int grandchild = next_event(events, "grandchild").payload["pid"].get<int>();
  // Without this check the later one would also pass for a grandchild that had never run.
  ASSERT_TRUE(process_alive(grandchild));
  ASSERT_TRUE(run(supervisor_.force_kill(key())));
  EXPECT_EQ(state_of(*process), AgentProcessState::Exited);
  // Polled, because the grandchild is not a child of this process, which therefore cannot wait for
  // it directly.
  EXPECT_TRUE(orvane::testing::eventually([&] { return !process_alive(grandchild); }));
  ASSERT_TRUE(run(supervisor_.force_kill(key())));  // already exited: only marked
  ASSERT_TRUE(run(supervisor_.remove(key())));
  EXPECT_FALSE(run(supervisor_.process(key())));
  // Removing a key that is no longer registered succeeds, so callers may repeat it.
  ASSERT_TRUE(run(supervisor_.remove(key())));
}

TEST_F(AgentSupervisorTest, ShutdownAbortsOnlyRunningAgents) {
  // Two sessions with the same hash run side by side; in a single session the second start would
  // have reused the first process.
  auto idle = spawn(key(kHashA, "chat-idle"), spec());
  auto busy = spawn(key(kHashA, "chat-busy"), spec());
  auto idle_frames = idle->frames.subscribe();
  ASSERT_TRUE(prompt(key(kHashA, "chat-busy"), "run"));
  // Subscribing after the prompt is early enough here, since only answers to the abort sent by the
  // shutdown are counted.
  auto busy_frames = busy->frames.subscribe();
  ASSERT_TRUE(run(supervisor_.shutdown_all(5s)));
  EXPECT_FALSE(run(supervisor_.process(key(kHashA, "chat-idle"))));
  EXPECT_FALSE(run(supervisor_.process(key(kHashA, "chat-busy"))));
  EXPECT_EQ(state_of(*idle), AgentProcessState::Exited);
  EXPECT_EQ(state_of(*busy), AgentProcessState::Exited);

  // Reads until the channel is closed, which happens because both agents have exited by now.
  // Frames queued before the close are still delivered, so answers can be collected after the
  // shutdown.
  auto abort_ids = [this](runtime::Broadcast<json>::Receiver& frames) {
    std::vector<std::string> ids;
    while (auto frame = run(frames.receive()))
      if ((*frame)["type"] == "response" && (*frame)["command"] == "abort") ids.push_back((*frame)["id"]);
    return ids;
  };
  EXPECT_TRUE(abort_ids(idle_frames).empty());
  auto ids = abort_ids(busy_frames);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids[0].starts_with("shutdown-")) << ids[0];
}

TEST_F(AgentSupervisorTest, StandardErrorTail) {
  // One match replaces the whole line and keeps only its line end. "Bearer" matches in any case
  // but needs a space after it, so the line with a tab passes unchanged, as does a byte that is
  // not valid UTF-8. The capability token is matched wherever it stands in the line.
  EXPECT_EQ(sanitize_stderr_line("Authorization: Bearer x\n", kToken), "[redacted diagnostic]\n");
  EXPECT_EQ(sanitize_stderr_line("BEARER abc\n", kToken), "[redacted diagnostic]\n");
  EXPECT_EQ(sanitize_stderr_line("bearer\tabc\n", kToken), "bearer\tabc\n");
  EXPECT_EQ(sanitize_stderr_line("has " + kToken + "\n", kToken), "[redacted diagnostic]\n");
  EXPECT_EQ(sanitize_stderr_line("\xFF ok\n", kToken), "\xFF ok\n");

  auto process = spawn_ready();
  // Polls for up to 500 times 10 ms, about five seconds, until the tail is long enough. If it
  // never is, the short tail is returned and the caller's comparison fails.
  auto tail_after = [&](std::string message, std::size_t at_least) {
    EXPECT_TRUE(prompt(key(), message));
    std::string tail;
    for (int i = 0; i < 500; ++i) {
      tail = run(process->stderr_tail());
      if (tail.size() >= at_least) break;
      std::this_thread::sleep_for(10ms);
    }
    return tail;
  };
  // 33 bytes: 22 for the redacted line and 11 for "plain line", both with their line ends.
  EXPECT_EQ(tail_after("stderr-secret", 33), "[redacted diagnostic]\nplain line\n");
  // The tail keeps growing from one command to the next, so the 32 bytes of the new marker line
  // come after the first 33.
  auto long_line = tail_after("stderr-long", 33 + 32);
  EXPECT_EQ(long_line.substr(33), "[redacted oversized diagnostic]\n");
  // Once full, the tail stays at kStderrTailBytes and drops its oldest bytes, so the newest output
  // must stand at the end.
  auto flooded = tail_after("stderr-flood", kStderrTailBytes);
  EXPECT_EQ(flooded.size(), kStderrTailBytes);
  EXPECT_TRUE(flooded.ends_with("b\n"));
}

}  // namespace
}  // namespace orvane::agent_runtime::supervisor
