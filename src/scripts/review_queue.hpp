// The review queue: every run's output, successful or failed, waits here as a
// pending item until the user approves or rejects it on the workbench.
#pragma once

#include <string>

#include "runtime/runtime.hpp"
#include "scripts/executor.hpp"
#include "storage/write_actor.hpp"

namespace orvane::scripts::review_queue {

// Inserts a pending item holding the output's compact JSON; answers its id.
runtime::Task<Result<std::string>> enqueue(const storage::write_actor::WriteTx& tx, std::string audit_id,
                                           std::string node_id, const executor::ExecResult& result);

}  // namespace orvane::scripts::review_queue
