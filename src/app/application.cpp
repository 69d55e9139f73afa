/*
 * Picks the shell, wires it to the runtime, the state, the updater and the command dispatcher, and
 * runs its event loop. Shell callbacks reach the application through a raw pointer and lead to the
 * updater, the shell plugins, the IPC dispatcher or the lifecycle functions. build has to finish
 * before run, which performs the setup and then enters the loop.
 */
#include "app/application.hpp"

#include <cstdlib>
#include <cstring>

#include "app/instance_lock.hpp"
#include "app/version.hpp"
#include "http/client.hpp"
#include "platform/update_installer.hpp"
#include "bug_report/reporter.hpp"
#include "app/lifecycle.hpp"
#include "app/window_module.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/browser_shell.hpp"
#include "platform/main_thread.hpp"
#include "platform/shell_plugins.hpp"
#include "startup/setup_hook.hpp"

namespace orvane::app {

ShellKind shell_kind_from_env() {
  const char* shell = std::getenv("ORVANE_SHELL");
  if (shell && std::strcmp(shell, "browser") == 0) return ShellKind::Browser;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset. ORVANE_SHELL can only force the browser
  // shell: with the value "desktop" and no display the result is still Browser.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return ShellKind::Browser;
  return ShellKind::Desktop;
}

Application::Application(Options options) : options_(std::move(options)) {}

Application::~Application() {
  // Tasks may still reference the shell and the state; stop them first.
  runtime_.shutdown();
}

platform::ShellHooks Application::hooks() {
  platform::ShellHooks hooks;
  // Handlers are tried in turn until one takes the command. The IPC dispatcher comes last, which
  // is why the command, its arguments and the responder can be moved into it. The hooks are made
  // before shell_ and ipc_ are set, so no command may arrive until build has filled both.
  hooks.on_command = [this](std::string command, nlohmann::json args,
                            std::function<void(bool, nlohmann::ordered_json)> respond) {
    if (platform::updater_plugin::dispatch(updater_, *shell_, runtime_, command, args, respond)) return true;
    if (platform::shell_plugins::dispatch(*shell_, command, args, respond)) return true;
    return ipc::dispatch_ipc_command(*ipc_, std::move(command), std::move(args),
                                     [respond = std::move(respond)](ipc::Answer answer) {
                                       respond(answer.ok, std::move(answer.value));
                                     });
  };
  hooks.on_close_requested = [this] { lifecycle::handle_main_window_close(*shell_); };
  hooks.on_reopen = [this] { lifecycle::handle_run_event(*shell_, state_, lifecycle::RunEvent::Reopen); };
  hooks.on_exit = [this] { lifecycle::handle_run_event(*shell_, state_, lifecycle::RunEvent::Exit); };
  return hooks;
}

std::expected<std::unique_ptr<Application>, std::string> Application::build(Options options,
                                                                            instance_lock::InstanceLock* lock) {
  platform::main_thread::adopt_current_thread();
  // The object lives on the heap, so the pointers captured by the callbacks stay valid when the
  // unique_ptr is moved to the caller.
  std::unique_ptr<Application> app(new Application(std::move(options)));
  auto spec = app->options_.context.main_window;
  std::expected<std::unique_ptr<platform::Shell>, std::string> shell =
      app->options_.shell == ShellKind::Browser
          ? [&]() -> std::expected<std::unique_ptr<platform::Shell>, std::string> {
              auto env = platform::browser_shell_options_from_env();
              if (!env) return std::unexpected(env.error());
              return platform::create_browser_shell(app->runtime_.io(), app->hooks(), spec, *env);
            }()
          : window_module::create_window_shell(app->hooks(), spec);
  if (!shell) return std::unexpected(shell.error());
  app->shell_ = std::move(*shell);
  app->state_.manage(app->options_.reporter);
  auto executable = platform::update_installer::running_executable();
  app->updater_ = platform::updater_plugin::Plugin{
      std::make_shared<platform::updater::Updater>(platform::updater::settings_from_env(app->options_.context.updater),
                                                   std::string(version()), std::make_shared<http::Client>()),
      executable.parent_path(), executable.filename().string(), [raw = app.get()] { raw->shell_->exit(0); }};
  // The context refers to the shell, so it can only be made once shell_ is set.
  app->ipc_ = std::make_unique<ipc::Context>(ipc::Context{*app->shell_, app->state_, app->runtime_});
  Application* raw = app.get();
  if (lock) {
    lock->listen_for_reopen(app->runtime_.io(), [raw] {
      // The request arrives on the runtime's io context, while the shell's loop owns the main
      // thread, so the handling is posted there.
      raw->shell_->post_to_main([raw] { lifecycle::handle_run_event(*raw->shell_, raw->state_, lifecycle::RunEvent::Reopen); });
    });
  }
  return app;
}

int Application::run() {
  // A polite stop from the session or a terminal runs the same exit path as quitting.
  platform::main_thread::on_termination_signal([this] { shell_->exit(0); });
  // Setup is called before the loop starts; the browser shell has no main window to show, which
  // the last argument tells it.
  startup::run_setup_hook(*shell_, state_, runtime_, options_.self_check_output, options_.reporter,
                          options_.shell == ShellKind::Browser ? startup::MainWindow::Absent : startup::MainWindow::Shown);
  return shell_->run();
}

}  // namespace orvane::app
