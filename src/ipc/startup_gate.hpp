// Holds page commands that arrive while start-up is still placing its
// services (the page can connect as soon as the shell listens), and lets
// them through in arrival order once start-up has handed its services over
// or has stopped, or at the latest after a bound, past which a command is
// answered as it would have been without the gate. The gate opens on the
// main thread, where page commands arrive, so no later command overtakes a
// held one. Opening is final.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"

namespace orvane::ipc {

class StartupGate {
 public:
  bool is_open() const;
  // Runs `work` now when the gate is open, else when it opens.
  void enter(std::function<void()> work);
  // Main thread.
  void open();

  // Opens the gate from the main thread, now or after `bound`.
  static void open_soon(const std::shared_ptr<StartupGate>& gate, platform::Shell& shell);
  static void open_after(const std::shared_ptr<StartupGate>& gate, platform::Shell& shell, runtime::Runtime& runtime,
                         std::chrono::steady_clock::duration bound);

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace orvane::ipc
