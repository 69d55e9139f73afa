// How the workbench commands answer: the value, or the failure's plain text
// (not a fault record), which the page's command wrapper turns into a fault.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "commands/command_names.hpp"
#include "ipc/invocation.hpp"
#include "storage/engine.hpp"
#include "workbench/db.hpp"

namespace orvane::commands::workbench_answer {

inline ipc::Answer answer(workbench::TextResult<workbench::Record> result) {
  if (!result) return ipc::Answer::reject(std::move(result.error()));
  return ipc::Answer::resolve(std::move(*result));
}

inline ipc::Answer answer(workbench::TextResult<void> result) {
  if (!result) return ipc::Answer::reject(std::move(result.error()));
  return ipc::Answer::resolve();
}

inline constexpr std::string_view kStorageService = "StorageEngine(state)";

inline std::expected<std::shared_ptr<storage::StorageEngine>, ipc::Answer> storage(const ipc::Invocation& inv) {
  return inv.service<storage::StorageEngine>("state");
}

// Commands whose only input is the storage engine.
template <runtime::Task<workbench::TextResult<workbench::Record>> (*Query)(storage::StorageEngine&)>
runtime::Task<ipc::Answer> storage_query(ipc::Invocation inv) {
  auto engine = storage(inv);
  if (!engine) co_return engine.error();
  co_return answer(co_await Query(**engine));
}

// The names the workbench command files share (`using namespace workbench_answer::names;`).
namespace names {
using workbench_answer::answer;
using workbench_answer::kStorageService;
using workbench_answer::storage_query;
namespace wb = orvane::workbench;
}  // namespace names

}  // namespace orvane::commands::workbench_answer
