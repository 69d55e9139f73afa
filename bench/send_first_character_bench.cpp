// From the page's send (agent_session_bind, then agent_runtime_run, through
// the dispatcher) to the first text delta of the answer reaching the page as
// an "agent:event", with the real agent of the build on the shared managed
// Node runtime and the loopback model, whose request and first streamed
// chunk are timed on its own side. Bound: the conversation's agent is
// running; cold: a new conversation, so its agent process starts with the
// send. The iteration time is send to first character; the counters say
// where it went (ms, averaged), the cold one from the back end's debug steps
// and the agent host's own start-up line.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "agent_runtime/binding_test_support.hpp"
#include "bench_support.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "logging/logger.hpp"

namespace {

using namespace orvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The time each watched debug step of the back end was logged.
class StepClock final : public logging::Layer {
 public:
  void on_event(const logging::Event& event) override {
    std::lock_guard lock(mutex_);
    if (event.message == "Agent launch prepared" || event.message == "Agent process spawned" ||
        event.message == "Agent process ready")
      steps_[std::string(event.message)] = Clock::now();
  }
  std::map<std::string, Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> steps_;
};

// One send's clocks: set on the threads that see each moment.
struct Marks {
  Clock::time_point model_asked, model_first_chunk, page_first_delta;
  bool settled = false;
};

struct Sender {
  Sender() {
    root = bench::fresh_dir();
    const auto data = root / "data";
    orvane::testing::link_shared_node_runtime(data);
    const auto resources = root / "resources";
    fs::create_directories(resources);
    const auto build = agent_runtime::testing::build_resources();
    for (const char* name : {"platform-node-runtime", "agent-runtime", "office-skills"})
      fs::create_directory_symlink(build / name, resources / name);
    ::setenv("ORVANE_RESOURCE_DIR", resources.c_str(), 1);
    f.shell.data_dir = data;
    harness.state.manage(f.service());
    llm::provider::UpsertProviderAccountRequest account{
        "acct-bench", "openai_compatible", "Local", "api_key", {{"baseUrl", model.url("/v1")}}, {{"apiKey", "sk-bench"}},
        true};
    if (!f.providers.run(f.providers.service->upsert_account(account))) std::abort();
    f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-bench'");

    model.on_chat_call([this](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
      mark([](Marks& m) { m.model_asked = Clock::now(); });
      auto reply = fakes::FakeLlmProvider::chat_stream({"Hel", "lo"});
      http::ServerResponse response{.status = 200, .headers = reply.headers};
      response.stream = [this, chunks = reply.chunks](http::ChunkWriter& out) -> runtime::Task<void> {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          if (!co_await out.write(chunks[i].data)) co_return;
          if (i == 0) mark([](Marks& m) { m.model_first_chunk = Clock::now(); });
        }
      };
      co_return response;
    });
    f.shell.on_emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      if (name != "agent:event" || !payload.contains("event")) return;
      const auto& event = payload["event"];
      if (event.value("deltaType", "") == "text_delta")
        mark([](Marks& m) { if (m.page_first_delta == Clock::time_point{}) m.page_first_delta = Clock::now(); });
      if (event.value("kind", "") == "settled") mark([](Marks& m) { m.settled = true; });
    };
  }

  ~Sender() {
    f.shell.on_emit = nullptr;
    (void)f.service()->shutdown_blocking();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  template <typename Change>
  void mark(Change change) {
    {
      std::lock_guard lock(mutex);
      change(marks);
    }
    changed.notify_all();
  }

  Marks snapshot() {
    std::lock_guard lock(mutex);
    return marks;
  }

  bool wait_for(auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done(marks); });
  }

  // The page's send on the conversation; empty when a command was refused.
  std::string send(const std::string& session, const std::string& error_prefix, std::string& error) {
    const std::string n = std::to_string(++messages);
    json bind = {{"sessionId", session}, {"modelRoute", route}, {"preferredPluginIds", json::array()},
                 {"responseLocale", "en-US"}};
    auto bound = harness.call("agent_session_bind", {{"request", bind}});
    bound_at = Clock::now();
    if (!bound || !bound->ok) {
      error = error_prefix + "bind refused: " + (bound ? json(bound->value).dump() : "unanswered");
      return {};
    }
    json run = {{"sessionId", session},
                {"prompt", "hi " + n},
                {"modelRoute", route},
                {"preferredPluginIds", json::array()},
                {"clientUserMessageId", "1700000000000-u" + n},
                {"clientAssistantMessageId", "1700000000000-a" + n},
                {"thinkingLevel", "off"}};
    auto started = harness.call("agent_runtime_run", {{"request", run}});
    if (!started || !started->ok) {
      error = error_prefix + "run refused: " + (started ? json(started->value).dump() : "unanswered");
      return {};
    }
    return "ok";
  }

  void new_conversation(const std::string& session) {
    f.providers.exec("INSERT OR IGNORE INTO chat_sessions (id, status) VALUES ('" + session + "', 'active')");
  }

  std::shared_ptr<agent_runtime::supervisor::SupervisedProcess> agent_of(const std::string& session) {
    auto binding = f.providers.run(f.service()->require_binding(session));
    if (!binding) return {};
    auto process = f.providers.run(f.service()->supervisor().process(binding->process_key));
    if (!process) return {};
    return *process;
  }

  // The proportional set size of the session's agent process, in MiB (0 when unknown).
  double agent_pss_mib(const std::string& session) {
    auto process = agent_of(session);
    if (!process) return 0;
    std::ifstream rollup("/proc/" + std::to_string(process->child->child.pid()) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024;
    return 0;
  }

  // The agent host's own start-up line of the session's process.
  json host_start_line(const std::string& session) {
    auto process = agent_of(session);
    if (!process) return {};
    constexpr std::string_view kPrefix = "[orvane-agent-host] started: ";
    for (int i = 0; i < 500; ++i) {
      const auto tail = f.providers.run(process->stderr_tail());
      if (auto at = tail.rfind(kPrefix); at != std::string::npos) {
        const auto end = tail.find('\n', at);
        return json::parse(tail.substr(at + kPrefix.size(), end - at - kPrefix.size()), nullptr, false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  void clear_events() {
    std::lock_guard lock(f.shell.mutex);
    f.shell.events.clear();
  }

  fs::path root;
  orvane::testing::DispatchHarness harness;
  agent_runtime::testing::ServiceFixture f{harness.runtime()};
  fakes::FakeLlmProvider model{harness.runtime().executor()};
  json route = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", "acct-bench"},
                {"modelId", "m1"}};
  std::mutex mutex;
  std::condition_variable changed;
  Marks marks;
  Clock::time_point bound_at;
  int messages = 0;
  std::shared_ptr<StepClock> steps = std::make_shared<StepClock>();
};

Sender& sender() {
  static Sender s;
  // Installed for each benchmark: another benchmark may have installed its own.
  logging::install(logging::Filter::parse_or_default("error,orvane::agent_runtime=debug"), {s.steps});
  return s;
}

// Sends once and waits for the first character and the settlement; false
// (with the benchmark stopped) when either did not come.
bool send_once(benchmark::State& state, Sender& s, const std::string& session, Clock::time_point& sent) {
  {
    std::lock_guard lock(s.mutex);
    s.marks = {};
  }
  s.steps->take();
  sent = Clock::now();
  std::string error;
  if (s.send(session, session + ": ", error).empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  if (!s.wait_for([](const Marks& m) { return m.page_first_delta != Clock::time_point{}; })) {
    state.SkipWithError("no text delta reached the page");
    return false;
  }
  if (!s.wait_for([](const Marks& m) { return m.settled; })) {
    state.SkipWithError("the run did not settle");
    return false;
  }
  return true;
}

// Sums of named parts, averaged into counters at the end.
struct Parts {
  std::vector<std::pair<std::string, double>> sums;
  void add(const std::string& name, double ms) {
    for (auto& [n, v] : sums)
      if (n == name) {
        v += ms;
        return;
      }
    sums.emplace_back(name, ms);
  }
  void report(benchmark::State& state) const {
    for (const auto& [name, sum] : sums)
      state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
  }
};

void model_parts(Parts& parts, const Marks& m, Clock::time_point sent) {
  const double total = ms_between(sent, m.page_first_delta);
  const double model_ms = ms_between(m.model_asked, m.model_first_chunk);
  parts.add("model_first_chunk_ms", model_ms);
  parts.add("over_model_ms", total - model_ms);
  parts.add("first_chunk_to_page_ms", ms_between(m.model_first_chunk, m.page_first_delta));
}

void BM_SendToFirstCharacterBound(benchmark::State& state) {
  Sender& s = sender();
  const std::string session = "chat-bound";
  s.new_conversation(session);
  Clock::time_point sent;
  if (!send_once(state, s, session, sent)) return;  // binds the agent, untimed
  Parts parts;
  for (auto _ : state) {
    if (!send_once(state, s, session, sent)) break;
    const Marks m = s.snapshot();
    state.SetIterationTime(ms_between(sent, m.page_first_delta) / 1e3);
    model_parts(parts, m, sent);
    parts.add("bind_ms", ms_between(sent, s.bound_at));
    parts.add("run_to_model_ms", ms_between(s.bound_at, m.model_asked));
    s.clear_events();
  }
  parts.report(state);
}
// Five repetitions, given by their medians (time and counters alike).
BENCHMARK(BM_SendToFirstCharacterBound)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SendToFirstCharacterCold(benchmark::State& state) {
  Sender& s = sender();
  // The bound benchmark's agent goes: each cold agent is then the only one,
  // and its memory is its own (no other agent shares Node's pages).
  (void)s.harness.call("agent_session_unbind", {{"sessionId", "chat-bound"}});
  Parts parts;
  static int conversation = 0;  // a new conversation in every repetition too
  for (auto _ : state) {
    const std::string session = "chat-cold-" + std::to_string(++conversation);
    s.new_conversation(session);
    Clock::time_point sent;
    if (!send_once(state, s, session, sent)) break;
    const Marks m = s.snapshot();
    state.SetIterationTime(ms_between(sent, m.page_first_delta) / 1e3);
    model_parts(parts, m, sent);
    auto steps = s.steps->take();
    const json host = s.host_start_line(session);
    if (steps.size() != 3 || !host.is_object()) {
      state.SkipWithError("the start-up steps were not all seen");
      break;
    }
    // Node's clock began at the process's start (wall clock, ms).
    const auto wall_now = std::chrono::system_clock::now();
    const auto steady_now = Clock::now();
    const auto origin = steady_now - std::chrono::duration_cast<Clock::duration>(
                                         wall_now.time_since_epoch() -
                                         std::chrono::duration<double, std::milli>(host["timeOrigin"].get<double>()));
    const auto at = [&](const char* name) {
      return origin + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::milli>(host[name].get<double>()));
    };
    const auto prepared = steps["Agent launch prepared"], spawned = steps["Agent process spawned"],
               ready = steps["Agent process ready"];
    parts.add("a_launch_prepare_ms", ms_between(sent, prepared));
    parts.add("b_spawn_ms", ms_between(prepared, spawned));
    parts.add("c_exec_to_node_clock_ms", ms_between(spawned, origin));
    parts.add("d_node_start_ms", ms_between(origin, at("nodeReady")));
    parts.add("e_package_load_ms", ms_between(at("nodeReady"), at("packageLoaded")));
    parts.add("f_control_reads_ms", ms_between(at("packageLoaded"), at("controlRead")));
    parts.add("g_session_open_ms", ms_between(at("controlRead"), at("sessionOpened")));
    parts.add("h_ready_answer_ms", ms_between(at("sessionOpened"), ready));
    parts.add("i_bind_finish_ms", ms_between(ready, s.bound_at));
    parts.add("j_run_to_model_ms", ms_between(s.bound_at, m.model_asked));
    // The agent's memory once it has answered, and once it has been idle
    // long enough to give back what the run used (untimed).
    parts.add("agent_pss_answered_mib", s.agent_pss_mib(session));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    parts.add("agent_pss_idle_mib", s.agent_pss_mib(session));
    s.clear_events();
    // Not timed: the next conversation starts with no agent of this one left.
    if (auto gone = s.harness.call("agent_session_unbind", {{"sessionId", session}}); !gone || !gone->ok) {
      state.SkipWithError("unbind refused");
      break;
    }
  }
  parts.report(state);
}
BENCHMARK(BM_SendToFirstCharacterCold)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
