// Calls commands through the real dispatcher against a fake shell and waits
// for the one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "fakes/fake_shell.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace orvane::testing {

class DispatchHarness {
  // As in the application: the tasks stop first, then the services die while
  // the runtime object still exists, so a dropped service never wakes its
  // waiters on an executor that is already gone.
  runtime::Runtime runtime_;

 public:
  DispatchHarness() : runtime_(2, 1), ctx_{shell, state, runtime_} {}
  ~DispatchHarness() { runtime_.shutdown(); }

  // nullopt when the dispatcher reported the name as unknown.
  std::optional<ipc::Answer> call(const std::string& command, ipc::Json args = ipc::Json::object()) {
    return call_entry(ipc::find_command(command), command, std::move(args));
  }

  std::optional<ipc::Answer> call_entry(const ipc::CommandEntry* entry, const std::string& command, ipc::Json args) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto answered = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool handled = ipc::dispatch_entry(ctx_, entry, command, std::move(args), [promise, count](ipc::Answer a) {
      if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    if (!handled) return std::nullopt;
    // Generous: commands that start the real agent take seconds on a loaded machine.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return std::nullopt;
    }
    auto answer = answered.get();
    std::lock_guard lock(answers_mutex_);  // tests call from several threads at once
    answers_counted_.push_back(count);
    return answer;
  }

  // How many times each answered call was answered so far.
  std::vector<int> answer_counts() const {
    std::lock_guard lock(answers_mutex_);
    std::vector<int> counts;
    for (const auto& c : answers_counted_) counts.push_back(c->load());
    return counts;
  }

  runtime::Runtime& runtime() { return runtime_; }

  FakeShell shell;
  app::AppState state;

 private:
  ipc::Context ctx_;
  mutable std::mutex answers_mutex_;
  std::vector<std::shared_ptr<std::atomic<int>>> answers_counted_;
};

}  // namespace orvane::testing
