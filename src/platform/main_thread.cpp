/*
 * Queues closures on GLib's default main context, to be run by the thread that iterates it.
 * adopt_current_thread must record that thread first, since run_and_wait compares against it.
 */
#include "platform/main_thread.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <future>
#include <thread>

namespace orvane::platform::main_thread {

namespace {

std::thread::id g_main_id;

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_current_thread() { g_main_id = std::this_thread::get_id(); }

bool is_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post(std::function<void()> work) {
  // Default priority puts posted work level with ordinary events instead of behind them. GLib
  // calls destroy once the source is removed, which frees the closure.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(work)), &destroy);
}

void on_termination_signal(std::function<void()> handler) {
  auto* shared = new std::function<void()>(std::move(handler));  // lives for the process
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        shared);
}

void run_and_wait(const std::function<void()>& work) {
  // Queueing here would deadlock, as the waiting thread is the one that must run the work.
  if (is_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace orvane::platform::main_thread
