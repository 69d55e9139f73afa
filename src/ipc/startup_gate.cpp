/*
 * Keeps an open flag and a queue of work under one mutex; the two static helpers reach `open`
 * through the shell's main-thread queue, one of them after a timed wait.
 */
#include "ipc/startup_gate.hpp"

#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace orvane::ipc {

bool StartupGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void StartupGate::enter(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      held_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void StartupGate::open() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    held.swap(held_);
  }
  // Runs outside the lock, so held work may call `enter` or `is_open` without deadlocking.
  for (auto& work : held) work();
}

void StartupGate::open_soon(const std::shared_ptr<StartupGate>& gate, platform::Shell& shell) {
  shell.post_to_main([gate] { gate->open(); });
}

void StartupGate::open_after(const std::shared_ptr<StartupGate>& gate, platform::Shell& shell,
                             runtime::Runtime& runtime, std::chrono::steady_clock::duration bound) {
  // Everything comes in as parameters, since a coroutine does not keep its lambda's captures
  // alive; the weak pointer lets the gate die during the wait.
  runtime.spawn([](std::weak_ptr<StartupGate> weak, platform::Shell& shell,
                   std::chrono::steady_clock::duration wait) -> runtime::Task<void> {
    co_await runtime::sleep_for(wait);
    if (auto gate = weak.lock()) open_soon(gate, shell);
  }(gate, shell, bound));
}

}  // namespace orvane::ipc
