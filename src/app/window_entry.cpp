// The window module's two C names (see window_module.hpp); built into the
// module only, never into the executable.
#include "app/window_module.hpp"
#include "platform/gtk_shell.hpp"

extern "C" {

[[gnu::visibility("default")]] extern const char orvane_window_version[] = ORVANE_VERSION_TEXT;

[[gnu::visibility("default")]] void orvane_window_create_shell(orvane::platform::ShellHooks* hooks,
                                                               orvane::platform::WindowSpec* spec,
                                                               orvane::app::window_module::Created* created) {
  *created = orvane::platform::create_gtk_shell(std::move(*hooks), std::move(*spec));
}
}
