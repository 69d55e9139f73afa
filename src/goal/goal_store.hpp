// Access to `agent_goals`: reads on the read pool, writes through the write
// actor as single statements or one transaction, timestamps made by SQLite.
// At most one goal is active: creating or resuming a goal cancels the active
// one in the same transaction. Holds no state but the two storage handles,
// so it is cheap to make and to copy; copies share the storage.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "goal/agent_goal.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/read_pool.hpp"
#include "storage/write_actor.hpp"

namespace orvane::goal {

class GoalStore {
 public:
  GoalStore(storage::read_pool::ReadPool pool, storage::write_actor::WriteTx writer)
      : pool_(std::move(pool)), writer_(std::move(writer)) {}
  static GoalStore from_engine(storage::StorageEngine& engine);

  runtime::Task<Result<AgentGoal>> create(GoalCreateInput input);
  runtime::Task<Result<std::vector<AgentGoal>>> list();
  // An id with no goal is the invalid-input error "Goal 不存在".
  runtime::Task<Result<AgentGoal>> get(std::string id);
  runtime::Task<Result<std::optional<AgentGoal>>> get_active();
  // Any goal may take any status; the completion time is set only for
  // completed, the reason kept only when given. Answers the goal re-read.
  runtime::Task<Result<AgentGoal>> set_status(std::string id, GoalStatus status,
                                              std::optional<std::string> blocked_reason);
  runtime::Task<Result<AgentGoal>> update_progress(std::string id, std::int64_t step_index);
  runtime::Task<Result<AgentGoal>> block(std::string id, std::string reason);
  runtime::Task<Result<AgentGoal>> resume(std::string id);

  runtime::Task<Result<void>> exec_write(std::string sql, std::vector<nlohmann::json> params);
  runtime::Task<Result<void>> exec_transaction(std::vector<storage::write_actor::Statement> statements);

 private:
  runtime::Task<Result<std::vector<AgentGoal>>> read(std::string_view sql, std::vector<nlohmann::json> params);

  storage::read_pool::ReadPool pool_;
  storage::write_actor::WriteTx writer_;
};

}  // namespace orvane::goal
