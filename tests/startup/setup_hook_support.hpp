// The start-up hook run on a dispatch harness as the application runs it, and
// the wait for the start-up task it leaves running to hand the storage over.
#pragma once

#include <optional>

#include "bug_report/reporter.hpp"
#include "ipc/dispatch_harness.hpp"
#include "startup/setup_hook.hpp"
#include "storage/engine.hpp"
#include "support/eventually.hpp"

namespace orvane::startup::testing {

inline void run_setup_hook_on(orvane::testing::DispatchHarness& harness) {
  startup::run_setup_hook(harness.shell, harness.state, harness.runtime(), std::nullopt,
                          bug_report::BugReporter::create("1.0.0-test"));
}

// True once the start-up task has placed the storage engine.
inline bool handed_over(orvane::testing::DispatchHarness& harness) {
  return orvane::testing::eventually([&] { return harness.state.get<storage::StorageEngine>() != nullptr; });
}

}  // namespace orvane::startup::testing
