// Run events, the main window's close request and bringing the window forward.
// Closing hides the window (the page and every runtime keep running); the exit
// event stops the supervised children before the process goes.
#pragma once

#include "app/app_state.hpp"
#include "platform/shell.hpp"

namespace orvane::app::lifecycle {

enum class RunEvent { Exit, Reopen };

void handle_run_event(platform::Shell& shell, AppState& state, RunEvent event);
void handle_main_window_close(platform::Shell& shell);
// Shows and focuses the window labelled "main"; false when any step fails.
bool show_and_focus_main_window(platform::Shell& shell);

}  // namespace orvane::app::lifecycle
