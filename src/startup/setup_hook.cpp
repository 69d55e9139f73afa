#include "startup/setup_hook.hpp"

#include "app/app_state.hpp"
#include "ipc/startup_gate.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "plugin_market/lifecycle.hpp"
#include "plugin_market/sync.hpp"
#include "python_capability/warmup.hpp"
#include "python_components/retired_memory_ai.hpp"
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "startup/fatal.hpp"
#include "startup/startup_task.hpp"
#include "startup/trace.hpp"
#include "startup/window_watchdog.hpp"
#include "tools/approvals.hpp"
#include "util/file_write.hpp"
#include "workflow_html_runtime/runtime_state.hpp"

namespace orvane::startup {

namespace {

constexpr std::string_view kRetiredCleanupOperation = "desktop.startup.retired_memory_cleanup";
// Past it a page command is answered whatever start-up has placed by then.
constexpr auto kCommandWaitBound = std::chrono::seconds(30);
// How long after the set-up the executable's start-up pages are handed back.
constexpr auto kStartUpSettles = std::chrono::seconds(10);

// A failure only costs disk space: it is logged and start-up goes on.
void remove_retired_memory_data(const platform::Shell& shell) {
  auto removed = python_components::remove_retired_memory_ai_data(shell);
  if (!removed) {
    logging::warn("orvane::startup", "旧 memory-ai 数据清理失败",
                  {{"operation", kRetiredCleanupOperation},
                   {"source_kind", "storageOperation"},
                   {"error_category", removed.error().diagnostic_category()}});
  } else if (!removed->empty()) {
    logging::info("orvane::startup", "旧 memory-ai 组件与私有存储已清理",
                  {{"operation", kRetiredCleanupOperation},
                   {"removed_directory_count", static_cast<std::uint64_t>(removed->size())}});
  }
}

// Start-up goes on without it; its commands then find no runtime.
void start_workflow_html_runtime(platform::Shell& shell, app::AppState& state, runtime::Runtime& runtime) {
  using workflow_html_runtime::WorkflowHtmlRuntimeState;
  auto started = WorkflowHtmlRuntimeState::start(shell, runtime);
  if (!started) {
    logging::warn("orvane::startup", "HTML 工作流 Runtime 启动失败，外部浏览器工作流暂不可用",
                  {{"operation", "desktop.startup.workflow_html_runtime"}, {"source_kind", "runtimeStartup"}});
    return;
  }
  if (!state.get<WorkflowHtmlRuntimeState>()) state.manage(std::move(*started));
  logging::info("orvane::startup", "HTML 工作流 Runtime 已启动，workflow.html 可通过外部浏览器连接");
}

}  // namespace

void run_setup_hook(platform::Shell& shell, app::AppState& state, runtime::Runtime& runtime,
                    std::optional<std::string> self_check_output, std::shared_ptr<bug_report::BugReporter> reporter,
                    MainWindow main_window) {
  if (self_check_output) {
    if (platform::Window* window = shell.window("main")) (void)window->hide();
  } else if (main_window == MainWindow::Shown) {
    window_watchdog::spawn_startup_window_watchdog(runtime, shell, window_watchdog::startup_window_watchdog_delay());
  }

  // Page commands wait for the services until the start-up task is over.
  auto gate = std::make_shared<ipc::StartupGate>();
  state.manage(gate);
  ipc::StartupGate::open_after(gate, shell, runtime, kCommandWaitBound);

  auto data_dir = shell.app_data_dir();
  if (!data_dir) {
    fatal::handle_fatal_startup_storage_fault(shell, "desktop.startup.data_directory.resolve", "pathResolution");
    ipc::StartupGate::open_soon(gate, shell);
    return;
  }
  // Private to the user: it holds the database, workspaces and runtimes.
  if (util::create_private_directories(*data_dir)) {
    fatal::handle_fatal_startup_storage_fault(shell, "desktop.startup.data_directory.create", "ioCreateDirectory");
    ipc::StartupGate::open_soon(gate, shell);
    return;
  }
  plugin_market::spawn_periodic_market_sync(shell, runtime);
  runtime.spawn(plugin_market::lock_and_recover_plugin_folders(runtime, *data_dir));
  logging::info("orvane::startup", "数据目录就绪", {{"operation", "desktop.startup.data_directory.ready"}});
  trace::step("desktop.startup.data_directory.ready");
  {
    trace::Phase traced("desktop.startup.retired_memory_cleanup");
    remove_retired_memory_data(shell);
  }
  {
    trace::Phase traced("desktop.startup.workflow_html_runtime");
    start_workflow_html_runtime(shell, state, runtime);
  }
  python_capability::spawn_default_python_capability_warmup(shell, runtime);
  // Before the start-up task, so no waiter or answer can find it missing.
  if (!state.get<tools::PendingToolApprovals>()) state.manage(std::make_shared<tools::PendingToolApprovals>());

  runtime.spawn([](StartupInputs inputs, std::shared_ptr<ipc::StartupGate> gate) -> runtime::Task<void> {
    platform::Shell& shell = inputs.shell;
    co_await run_startup_task(std::move(inputs));
    trace::step("desktop.startup.services_placed");
    // Migrations, seeding and the capability snapshots have freed what they read.
    runtime::heap::give_back();
    ipc::StartupGate::open_soon(gate, shell);
  }(StartupInputs{shell, state, runtime, *data_dir, std::move(self_check_output), std::move(reporter)}, gate));
  runtime.spawn([]() -> runtime::Task<void> {
    // By then the first page and the warm-ups started above have read their code.
    co_await runtime::sleep_for(kStartUpSettles);
    runtime::heap::give_back_start_up_code();
  }());
}

}  // namespace orvane::startup
