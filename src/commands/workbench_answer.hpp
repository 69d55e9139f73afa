// How the workbench commands answer: the value, or the failure's plain text
// (not a fault record), which the page's command wrapper turns into a fault.
#pragma once

#include <expected>
#include <memory>
#include <string>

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

// A record argument read by `read`; a record that does not read is refused
// like any other unreadable argument.
template <typename T>
std::expected<T, ipc::Answer> record_arg(const ipc::Invocation& inv, std::string_view key,
                                         Result<T> (*read)(const ipc::Json&)) {
  auto arg = inv.arg<ipc::Json>(key);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto value = read(*arg);
  if (!value) return std::unexpected(inv.unreadable(key, value.error().detail()));
  return std::move(*value);
}

inline constexpr std::string_view kStorageService = "StorageEngine(state)";

inline std::expected<std::shared_ptr<storage::StorageEngine>, ipc::Answer> storage(const ipc::Invocation& inv) {
  return inv.service<storage::StorageEngine>("state");
}

}  // namespace orvane::commands::workbench_answer
