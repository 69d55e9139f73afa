// Process entry: decides whether this process is the application at all (the
// PDF-exporter sub-mode, the self-check option, a second instance), then takes
// the single-instance lock in the data folder, installs logging, builds the application context on
// a deep-stacked thread and hands the main thread to the shell's event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/application.hpp"
#include "app/command_line.hpp"
#include "app/instance_lock.hpp"
#include "app/version.hpp"
#include "bug_report/reporter.hpp"
#include "logging/setup.hpp"
#include "office_pdf_exporter.hpp"
#include "platform/paths.hpp"
#include "platform/relaunch.hpp"
#include "process_utils.hpp"
#include "runtime/child_process.hpp"
#include "runtime/heap.hpp"
#include "startup/trace.hpp"

namespace {

using namespace orvane;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The application context is built on a thread with an 8 MiB stack.
std::optional<app::AppContext> build_context_on_deep_stack() {
  struct Job {
    std::optional<app::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* j = static_cast<Job*>(data);
    try {
      j->context = app::build_app_context();
    } catch (...) {
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    say("unable to create thread with 8MiB stack");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return job.context;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::heap::configure();
  // What the launcher left open is not passed on to the programs we start.
  (void)runtime::close_descriptors_on_exec();
  if (auto status = office_pdf_exporter::try_run_from_process_env(argc, argv)) return *status;
  platform::relaunch::remember_arguments(argc, argv);

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> self_check_output;
  auto option = app::command_line::parse_self_check(args);
  if (auto* usage = std::get_if<app::command_line::Usage>(&option)) {
    say(usage->message);
    return usage->status;
  }
  if (auto* path = std::get_if<std::string>(&option)) self_check_output = *path;

  // The lock guards the data folder, wherever the logs are sent, so two
  // copies never share one database.
  auto data_dir = platform::paths::app_data_dir();
  if (!data_dir) {
    say("Orvane 无法建立桌面实例保护：无法定位桌面实例锁目录");
    return 1;
  }
  auto lock = app::instance_lock::InstanceLock::acquire(*data_dir / app::instance_lock::kLockFileName);
  if (!lock) {
    if (app::instance_lock::is_desktop_instance_lock_conflict(lock.error())) {
      app::instance_lock::request_reopen(*data_dir);
      say("Orvane 已在运行；为保护会话、运行时和诊断日志，本次启动已停止。");
      return 0;
    }
    // A data folder that cannot be made, or that nothing can be written in,
    // holds no database anyone could change: the start goes on, so storage
    // start-up shows the user its fatal dialog.
    const auto& error = lock.error();
    const bool unwritable = error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
                            error == std::errc::operation_not_permitted;
    std::error_code ec;
    if (!unwritable && std::filesystem::is_directory(*data_dir, ec)) {
      say("Orvane 无法建立桌面实例保护：" + lock.error().message());
      return 1;
    }
  }

  // What a run killed before its exit left running goes before this one starts its own.
  if (lock) process_utils::end_children_of_earlier_run(*data_dir / process_utils::kChildRecordFileName);

  auto reporter = bug_report::BugReporter::create(std::string(app::version()));
  logging::install_logging(reporter);
  startup::trace::step("desktop.startup.logging");

  auto context = [] {
    startup::trace::Phase traced("desktop.startup.app_context");
    return build_context_on_deep_stack();
  }();
  if (!context) {
    say("generated application context panicked during creation");
    return 101;
  }

  app::Application::Options options{*context, app::shell_kind_from_env(), self_check_output, reporter};
  auto application = app::Application::build(std::move(options), lock ? lock->get() : nullptr);
  if (!application) {
    say("Orvane 构建失败: " + application.error());
    return 101;
  }
  // In the headless shell the page's address is printed by now.
  startup::trace::step("desktop.startup.shell");
  int status = (*application)->run();
  if (auto target = platform::relaunch::requested()) {
    // Everything is shut down and the lock released before the new copy starts.
    application->reset();
    if (lock) lock->reset();
    say("Orvane 无法重启：" + platform::relaunch::exec(*target));
    return 1;
  }
  return status;
}
