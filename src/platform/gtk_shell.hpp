// The desktop shell: a GTK 3 window holding a WebKitGTK view. The page is
// served from the embedded asset map under the "orvane:" scheme; page commands
// arrive through a script message handler that only the top frame's private
// script world can reach, and answers and events are evaluated into the page.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace orvane::platform {

// Needs a display; fails when GTK cannot be initialised.
std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(ShellHooks hooks, WindowSpec spec);

}  // namespace orvane::platform
