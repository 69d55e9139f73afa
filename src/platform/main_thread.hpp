// The main thread's work queue: the GLib main context that both shells run.
// Other threads hand work to it by posting, never by waiting on it — except
// for modal dialogs, where the caller (a task thread) blocks until dismissed.
#pragma once

#include <functional>

namespace orvane::platform::main_thread {

// Marks the calling thread as the main thread (once, before the loop runs).
void adopt_current_thread();
bool is_main_thread();

void post(std::function<void()> work);
// Calls `handler` on the main thread on SIGTERM, SIGINT and SIGHUP.
void on_termination_signal(std::function<void()> handler);

// Runs `work` on the main thread and returns when it has finished.
void run_and_wait(const std::function<void()>& work);

}  // namespace orvane::platform::main_thread
