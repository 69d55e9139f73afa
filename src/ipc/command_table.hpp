// A row of the command table. Each area of src/commands/ contributes its rows;
// the dispatcher merges them once into one sorted, read-only table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

#include "ipc/invocation.hpp"

namespace orvane::ipc {

enum class RunMode { Inline, Task };

using InlineFn = Answer (*)(Invocation&);
using TaskFn = boost::asio::awaitable<Answer> (*)(Invocation);

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  InlineFn inline_fn = nullptr;
  TaskFn task_fn = nullptr;
  // The declared shape, kept beside the function so the tests can check each
  // row against the published table: page argument keys in order
  // ("path,line,column"), services with their parameter names in the order
  // they are obtained ("ConfigService(cfg),BugReporter(reporter)"), and
  // whether the command takes the application handle.
  std::string_view page_args;
  std::string_view services;
  bool app_handle = false;
};

constexpr CommandEntry inline_command(std::string_view name, InlineFn fn, std::string_view page_args,
                                      std::string_view services, bool app_handle) {
  return {name, RunMode::Inline, fn, nullptr, page_args, services, app_handle};
}

constexpr CommandEntry task_command(std::string_view name, TaskFn fn, std::string_view page_args,
                                    std::string_view services, bool app_handle) {
  return {name, RunMode::Task, nullptr, fn, page_args, services, app_handle};
}

// Every row, sorted by name length then bytes; built once.
std::span<const CommandEntry> command_table();
// Exact, byte-for-byte lookup; allocates nothing.
const CommandEntry* find_command(std::string_view name);

}  // namespace orvane::ipc
