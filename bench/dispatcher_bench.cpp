// Round trips of page commands: in-process through the dispatcher (an inline
// and a task command) and through the headless shell's WebSocket.
#include <benchmark/benchmark.h>

#include <future>

#include "fakes/fake_shell.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"

namespace {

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

void BM_InlineRoundTrip(benchmark::State& state) {
  orvane::testing::FakeShell shell;
  orvane::app::AppState app_state;
  orvane::runtime::Runtime runtime(2, 1);
  orvane::ipc::Context ctx{shell, app_state, runtime};
  for (auto _ : state) {
    Answer answer;
    orvane::ipc::dispatch_ipc_command(ctx, "get_app_info", orvane::ipc::Json::object(),
                                      [&](Answer a) { answer = std::move(a); });
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InlineRoundTrip);

void BM_TaskRoundTrip(benchmark::State& state) {
  orvane::testing::FakeShell shell;
  orvane::app::AppState app_state;
  orvane::runtime::Runtime runtime(2, 1);
  orvane::ipc::Context ctx{shell, app_state, runtime};
  for (auto _ : state) {
    std::promise<Answer> done;
    auto answered = done.get_future();
    orvane::ipc::dispatch_entry(ctx, &kEcho, "echo_task", {{"value", 7}}, [&](Answer a) { done.set_value(std::move(a)); });
    benchmark::DoNotOptimize(answered.get());
  }
}
BENCHMARK(BM_TaskRoundTrip);

void BM_HeadlessTransportRoundTrip(benchmark::State& state) {
  auto dir = orvane::testing::unique_temp_dir("bench-shell");
  orvane::testing::BinaryRun run(dir, {},
                                 {{"ORVANE_SHELL", "browser"},
                                  {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir / "logs").string()},
                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                  {"ORVANE_LOG", "error"}});
  auto line = run.wait_for_line("ORVANE_SHELL_URL=");
  if (!line) {
    state.SkipWithError("the shell did not start");
    return;
  }
  auto url = orvane::testing::ShellUrl::parse(*line);
  orvane::testing::ShellSocket page(url, url.token, std::nullopt);
  int id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(page.invoke(++id, "get_app_info"));
  run.kill();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HeadlessTransportRoundTrip)->UseRealTime();

}  // namespace
