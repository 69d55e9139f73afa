// The desktop window lives in a module of its own (orvane-window.so beside
// the executable), loaded only when the window is built: GTK, WebKitGTK and
// the hundred libraries they bring are never mapped by a headless back end.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace orvane::app::window_module {

// The module's entry and the version it was built for, by their C names.
inline constexpr const char* kEntrySymbol = "orvane_window_create_shell";
inline constexpr const char* kVersionSymbol = "orvane_window_version";

using Created = std::expected<std::unique_ptr<platform::Shell>, std::string>;
using Entry = void (*)(platform::ShellHooks*, platform::WindowSpec*, Created*);

// Loads the module from `dir` (the running executable's folder when empty)
// and builds the window; a missing module, one of another version or a
// failed GTK start is an error text.
Created create_window_shell(platform::ShellHooks hooks, platform::WindowSpec spec, std::string dir = {});

}  // namespace orvane::app::window_module
