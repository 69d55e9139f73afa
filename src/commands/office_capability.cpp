/*
 * Runs the two Office checks for the page and resolves with their results as JSON, an array with
 * one element per record for the status and a single report for the environment.
 */
#include "commands/office_capability.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "commands/command_names.hpp"
#include "ipc/invocation.hpp"
#include "office_runtime/capability_status.hpp"
#include "office_runtime/environment_check.hpp"

namespace orvane::commands::office_capability {

namespace {

// The invocation is taken by value, so it lives in the coroutine frame across the co_await.
runtime::Task<Answer> office_capability_get_status(Invocation inv) {
  auto computing = office_runtime::office_capability_status(inv.app());
  auto records = co_await std::move(computing);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(office_runtime::to_json(record));
  co_return Answer::resolve(std::move(list));
}

runtime::Task<Answer> office_environment_check(Invocation inv) {
  // The task is kept in a named local and moved into co_await, so no temporary is awaited.
  auto checking = office_runtime::office_environment_check(inv.app(), inv.runtime());
  auto report = co_await std::move(checking);
  co_return Answer::resolve(office_runtime::to_json(report));
}

constexpr std::array kEntries = {
    ipc::task_command("office_capability_get_status", &office_capability_get_status, "", "", true),
    ipc::task_command("office_environment_check", &office_environment_check, "", "", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::office_capability
