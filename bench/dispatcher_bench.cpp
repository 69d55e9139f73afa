// Round trips of page commands: in-process through the dispatcher (an inline
// and a task command), through the headless shell's WebSocket, and the same
// client against a plain Beast WebSocket echo on loopback (the transport's
// floor), each on its own and both in turns in one run. A 10-message history answer goes through the headless shell and,
// as its baseline, through the same load in process.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bench_support.hpp"
#include "chat/message/history.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell_protocol.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"
#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"

namespace {

// The page's most trivial command: it answers the data folder's path, with no
// file-system call, so a round trip measures the transport and the dispatch.
constexpr const char* kTrivialCommand = "get_data_dir";

using orvane::ipc::Answer;

boost::asio::awaitable<Answer> echo_task(orvane::ipc::Invocation inv) {
  auto value = inv.arg<int>("value");
  if (!value) co_return value.error();
  co_return Answer::resolve(*value);
}

const orvane::ipc::CommandEntry kEcho = orvane::ipc::task_command("echo_task", &echo_task, "value", "", false);

void BM_LookupCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::ipc::find_command("open_local_reference"));
}
BENCHMARK(BM_LookupCommand);

// The dispatcher's context over a fake shell, as the application builds it.
struct InProcess {
  orvane::testing::FakeShell shell;
  orvane::app::AppState app_state;
  orvane::runtime::Runtime runtime{2, 1};
  orvane::ipc::Context ctx{shell, app_state, runtime};
};

void BM_InlineRoundTrip(benchmark::State& state) {
  InProcess in_process;
  for (auto _ : state) {
    Answer answer;
    orvane::ipc::dispatch_ipc_command(in_process.ctx, "get_app_info", orvane::ipc::Json::object(),
                                      [&](Answer a) { answer = std::move(a); });
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InlineRoundTrip);

void BM_TaskRoundTrip(benchmark::State& state) {
  InProcess in_process;
  for (auto _ : state) {
    std::promise<Answer> done;
    auto answered = done.get_future();
    orvane::ipc::dispatch_entry(in_process.ctx, &kEcho, "echo_task", {{"value", 7}},
                                [&](Answer a) { done.set_value(std::move(a)); });
    benchmark::DoNotOptimize(answered.get());
  }
}
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

namespace wa = orvane::storage::write_actor;

// The data folder of a headless run, with session "s" holding 10 messages.
void seed_history(const std::filesystem::path& data_dir) {
  orvane::runtime::Runtime rt(2, 1);
  auto engine = *orvane::fakes::block_on(rt, orvane::storage::StorageEngine::init(data_dir));
  std::vector<wa::Statement> rows{{"INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s', 'agent')", {}}};
  for (int i = 0; i < 10; ++i)
    rows.push_back({"INSERT INTO chat_messages (id, session_id, role, content, created_at)\n"
                    "VALUES (?, 's', ?, ?, datetime('2026-01-01', ?))",
                    {"m" + std::to_string(i), i % 2 ? "assistant" : "user",
                     std::string(600, 'a' + static_cast<char>(i)), "+" + std::to_string(i) + " seconds"}});
  orvane::bench::write_rows(rt, *engine, std::move(rows));
}

// A folder for a headless run, its data seeded by `seed` (may be empty).
std::filesystem::path run_dir(void (*seed)(const std::filesystem::path&)) {
  auto dir = orvane::testing::unique_temp_dir("bench-shell");
  if (seed) seed(dir / "data" / "com.orvanix.desktop");
  return dir;
}

// CPU time so far, in clock ticks, of the processes of a process group and of
// their reaped children.
long group_cpu_ticks(pid_t group) {
  long ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    // The fields after the command name, which may hold spaces: state is field 3.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 15 || std::stol(f[2]) != group) continue;  // f[2]: field 5, the group
    for (int i : {11, 12, 13, 14}) ticks += std::stol(f[i]);  // utime stime cutime cstime
  }
  return ticks;
}

// Start-up keeps working after the socket opens (the runtime archive is
// unpacked, helper processes start): a round trip timed then measures that
// work too. Waits until the run has used at most a tick in each of three
// quarter-seconds in a row, or a minute.
void wait_until_quiet(pid_t group) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + minutes(1);
  int quiet = 0;
  for (long before = group_cpu_ticks(group); quiet < 3 && steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(250));
    const long now = group_cpu_ticks(group);
    quiet = now - before <= 1 ? quiet + 1 : 0;
    before = now;
  }
}

// A headless run of the binary and a page connected to it.
struct HeadlessRun {
  explicit HeadlessRun(void (*seed)(const std::filesystem::path&) = nullptr)
      : dir(run_dir(seed)),
        run(dir, {},
            {{"ORVANE_SHELL", "browser"},
             {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir / "logs").string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"ORVANE_LOG", "error"}}) {
    if (auto url = orvane::testing::shell_url(run)) page.emplace(*url, url->token, std::nullopt);
    wait_until_quiet(run.pid());
  }
  ~HeadlessRun() {
    page.reset();
    run.kill();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  orvane::testing::BinaryRun run;
  std::optional<orvane::testing::ShellSocket> page;
};

// One quiet run per benchmark, kept across the library's repeated calls of it
// (each would otherwise start the binary and wait again).
HeadlessRun& quiet_run(void (*seed)(const std::filesystem::path&)) {
  static std::map<void (*)(const std::filesystem::path&), std::unique_ptr<HeadlessRun>> runs;
  auto& run = runs[seed];
  if (!run) run = std::make_unique<HeadlessRun>(seed);
  return *run;
}

void BM_HeadlessTransportRoundTrip(benchmark::State& state) {
  HeadlessRun& headless = quiet_run(nullptr);
  if (!headless.page) {
    state.SkipWithError("the shell did not start");
    return;
  }
  int id = 0;
  // The first answers wait for the start-up's last steps; a run of one slow
  // iteration would be the whole figure.
  for (int i = 0; i < 20; ++i) headless.page->invoke(++id, kTrivialCommand);
  for (auto _ : state) benchmark::DoNotOptimize(headless.page->invoke(++id, kTrivialCommand));
}
// Both sides repeated, and given by their medians: one run of either varies
// with the machine's load more than the two differ.
BENCHMARK(BM_HeadlessTransportRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The headless answer names a run's data folder, so it is longer than the
// invoke: the echo's answer is the invoke followed by this padding member,
// which makes it as long as the headless answer to the same invoke.
std::string echo_padding() {
  const auto probe = orvane::testing::unique_temp_dir("bench-shell");
  std::filesystem::remove_all(probe);
  const std::string data_dir = (probe / "data" / "com.orvanix.desktop").string();
  const auto invoke =
      nlohmann::json{{"kind", "invoke"}, {"id", 1}, {"cmd", kTrivialCommand}, {"args", nlohmann::json::object()}}.dump();
  const auto answer = orvane::platform::shell_protocol::answer_message(1, true, data_dir);
  const std::string head = R"(,"pad":")";
  const std::string tail = R"("})";
  const std::size_t extra = answer.size() - invoke.size() + 1;  // the invoke's closing brace is replaced
  return head + std::string(extra - head.size() - tail.size(), 'x') + tail;
}

// The floor: a plain Beast WebSocket server on its own thread that echoes
// each message in one frame, padded to the headless answer's size. The echoed
// invoke carries its id, so the page client takes it as the answer.
class RawEcho {
 public:
  RawEcho() : padding_(echo_padding()), acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    server_ = std::thread([this] { serve(); });
  }
  ~RawEcho() { server_.join(); }  // the client's close ends the read loop

  orvane::testing::ShellUrl url() const { return {std::to_string(acceptor_.local_endpoint().port()), "t"}; }

 private:
  void serve() {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec || buffer.size() == 0) break;
      ws.text(true);
      const std::array<boost::asio::const_buffer, 2> reply{boost::asio::const_buffer(buffer.data().data(), buffer.size() - 1),
                                                           boost::asio::buffer(padding_)};
      ws.write(reply, ec);
      buffer.consume(buffer.size());
    }
  }

  std::string padding_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread server_;
};

// The same page client against the echo.
void BM_RawWebSocketEchoRoundTrip(benchmark::State& state) {
  RawEcho echo;
  const auto url = echo.url();
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  int id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(page.invoke(++id, kTrivialCommand));
}
BENCHMARK(BM_RawWebSocketEchoRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// Both round trips in one run, taking turns, so that both meet the same load:
// run one after the other, the machine's load moves between them more than
// they differ. The counters give each side's time per round trip.
void BM_HeadlessBesideRawEcho(benchmark::State& state) {
  HeadlessRun& headless = quiet_run(nullptr);
  if (!headless.page) {
    state.SkipWithError("the shell did not start");
    return;
  }
  RawEcho echo;
  const auto url = echo.url();
  orvane::testing::ShellSocket raw(url, url.token, std::nullopt);  // closed before the echo's thread is joined
  int id = 0;
  for (int i = 0; i < 20; ++i) headless.page->invoke(++id, kTrivialCommand);
  std::chrono::steady_clock::duration headless_time{}, echo_time{};
  const auto timed = [&](orvane::testing::ShellSocket& page, std::chrono::steady_clock::duration& total) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page.invoke(++id, kTrivialCommand));
    total += std::chrono::steady_clock::now() - start;
  };
  std::int64_t iteration = 0;
  for (auto _ : state) {
    const bool echo_first = iteration++ % 2 == 0;
    if (echo_first) timed(raw, echo_time);
    timed(*headless.page, headless_time);
    if (!echo_first) timed(raw, echo_time);
  }
  const auto per_trip = [&](std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["headless_ns"] = per_trip(headless_time);
  state.counters["echo_ns"] = per_trip(echo_time);
}
BENCHMARK(BM_HeadlessBesideRawEcho)->MinTime(2)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The page's 10-message history answer (about 9 kB) through the headless
// shell; the baseline is the same load in process, without the transport.
void BM_HeadlessLoadHistory(benchmark::State& state) {
  HeadlessRun& headless = quiet_run(&seed_history);
  if (!headless.page) {
    state.SkipWithError("the shell did not start");
    return;
  }
  int id = 0;
  // The first call waits for the start-up to place the storage.
  for (int tries = 0; tries < 200; ++tries) {
    auto answer = headless.page->invoke(++id, "chat_load_history", {{"sessionId", "s"}, {"limit", 10}});
    if (answer.value("kind", "") == "resolve" && answer["value"].size() == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (auto _ : state) {
    auto answer = headless.page->invoke(++id, "chat_load_history", {{"sessionId", "s"}, {"limit", 10}});
    if (answer["value"].size() != 10) state.SkipWithError("history did not load");
  }
}
BENCHMARK(BM_HeadlessLoadHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InProcessLoadHistory(benchmark::State& state) {
  auto dir = orvane::testing::unique_temp_dir("bench-history");
  seed_history(dir);
  orvane::runtime::Runtime rt(2, 1);
  auto engine = *orvane::fakes::block_on(rt, orvane::storage::StorageEngine::init(dir));
  for (auto _ : state) {
    auto loaded = orvane::fakes::block_on(rt, orvane::chat::message::load_history(engine->pool(), "s", std::nullopt, 10));
    if (!loaded || loaded->size() != 10) state.SkipWithError("history did not load");
    // The page's answer is the JSON text of the list.
    orvane::ipc::AnswerJson out = orvane::ipc::AnswerJson::array();
    for (const auto& m : *loaded) out.push_back(m);
    benchmark::DoNotOptimize(out.dump());
  }
  orvane::bench::close_and_remove(engine, dir);
}
BENCHMARK(BM_InProcessLoadHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
