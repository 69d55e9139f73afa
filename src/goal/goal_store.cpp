/*
 * Runs the life cycle of goals over one table. A change is checked first, then sent as SQL to the
 * write actor and awaited, and the goal is read back afterwards, so the answer carries the
 * timestamps SQLite made. Every query goes through one private reader that decodes rows with
 * row_to_goal. Creating and resuming send two statements as one transaction; the other changes are
 * single updates.
 */
#include "goal/goal_store.hpp"

#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "util/compact_json.hpp"
#include "util/uuid.hpp"

namespace orvane::goal {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;

// A macro, so that the literal joins each WHERE or ORDER BY tail at compile time. row_to_goal
// looks columns up by name, so a column dropped here would make every read of a row fail.
#define GOAL_COLUMNS                                                   \
  "SELECT id, title, description, status, success_criteria, plan_steps, " \
  "current_step_index, blocked_reason, created_at, updated_at, completed_at FROM agent_goals "

constexpr std::string_view kGetSql = GOAL_COLUMNS "WHERE id = ?";
constexpr std::string_view kActiveSql = GOAL_COLUMNS "WHERE status = 'active' LIMIT 1";
// datetime() cuts the stored time to whole seconds, so goals updated at 08:30:05.100 and
// 08:30:05.900 tie, and the higher rowid then comes first.
constexpr std::string_view kListSql = GOAL_COLUMNS "ORDER BY datetime(updated_at) DESC, rowid DESC";

#undef GOAL_COLUMNS

// %f writes seconds with three decimals, as in 08:30:05.123Z. SQLite keeps 'now' fixed within one
// execution of a statement, so a new goal starts with equal created_at and updated_at.
#define GOAL_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

// Selects by status alone and changes only the status and the update time, so a cancelled goal
// keeps its step index and gets no completion time.
constexpr std::string_view kCancelActiveSql =
    "UPDATE agent_goals SET status = 'cancelled', updated_at = " GOAL_NOW " WHERE status = 'active'";
constexpr std::string_view kInsertSql =
    "INSERT INTO agent_goals (id, title, description, status, success_criteria, plan_steps, current_step_index, "
    "created_at, updated_at) VALUES (?, ?, ?, 'active', ?, ?, 0, " GOAL_NOW ", " GOAL_NOW ")";
// The completion time is spliced in as SQL text between head and tail, because a bound parameter
// would store the strftime call as a plain string. The placeholders left are status, reason and
// id, in that order.
constexpr std::string_view kSetStatusHead = "UPDATE agent_goals SET status = ?, blocked_reason = ?, completed_at = ";
constexpr std::string_view kNow = GOAL_NOW;
constexpr std::string_view kSetStatusTail = ", updated_at = " GOAL_NOW " WHERE id = ?";
// Leaving out the goal's own id means this statement cannot cancel the goal being resumed,
// whichever of the two statements runs first.
constexpr std::string_view kCancelOtherActiveSql =
    "UPDATE agent_goals SET status = 'cancelled', updated_at = " GOAL_NOW " WHERE status = 'active' AND id <> ?";
constexpr std::string_view kActivateSql =
    "UPDATE agent_goals SET status = 'active', blocked_reason = NULL, updated_at = " GOAL_NOW " WHERE id = ?";
// The status test is repeated at write time: if the goal stops being active after update_progress
// has read it, no row matches and the index stays as it was.
constexpr std::string_view kProgressSql = "UPDATE agent_goals SET current_step_index = ?, updated_at = " GOAL_NOW
                                          " WHERE id = ? AND status = 'active'";

#undef GOAL_NOW

json optional_param(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

GoalStore GoalStore::from_engine(storage::StorageEngine& engine) { return GoalStore(engine.pool(), engine.writer()); }

// A single row that does not decode fails the whole read, so a list with one broken goal is an
// error and not a shorter list. The callback fills goals by reference, which holds because this
// coroutine's frame lives until the awaited query ends. The sql view must also outlast that wait;
// the callers pass constants.
runtime::Task<Result<std::vector<AgentGoal>>> GoalStore::read(std::string_view sql, std::vector<json> params) {
  std::vector<AgentGoal> goals;
  storage::RowFn take = [&goals](const storage::sqlite::Statement& row) -> Result<void> {
    auto goal = row_to_goal(row);
    if (!goal) return fail(std::move(goal.error()));
    goals.push_back(std::move(*goal));
    return {};
  };
  auto ran = co_await storage::for_each_row(pool_, sql, std::move(params), std::move(take));
  if (!ran) co_return fail(std::move(ran.error()));
  co_return goals;
}

// Every check runs before the write, so refused input leaves the current active goal untouched.
// Emptiness is judged after trimming: plan steps of {"  "} count as none and are refused, while a
// blank description is simply stored as absent.
runtime::Task<Result<AgentGoal>> GoalStore::create(GoalCreateInput input) {
  auto title = non_empty_opt(input.title);
  if (!title) co_return fail(OrvaneError::invalid_input("Goal 标题不能为空"));
  auto criteria = normalize_list(input.success_criteria);
  auto steps = normalize_list(input.plan_steps);
  if (criteria.empty() || steps.empty())
    co_return fail(OrvaneError::invalid_input("Goal 必须包含验收标准和计划步骤"));
  std::string id = util::new_uuid_v4();
  std::optional<std::string> description;
  if (input.description) description = non_empty_opt(*input.description);

  std::vector<json> insert_params{id, *title, optional_param(description), util::compact_json(json(criteria)),
                                  util::compact_json(json(steps))};
  std::vector<wa::Statement> statements;
  // The cancel must come before the insert: it picks by status alone, so in the other order it
  // would cancel the new goal too.
  statements.emplace_back(std::string(kCancelActiveSql), std::vector<json>{});
  statements.emplace_back(std::string(kInsertSql), std::move(insert_params));
  auto written = co_await exec_transaction(std::move(statements));
  if (!written) co_return fail(std::move(written.error()));
  co_return co_await get(std::move(id));
}

runtime::Task<Result<std::vector<AgentGoal>>> GoalStore::list() {
  std::vector<json> none;
  co_return co_await read(kListSql, std::move(none));
}

runtime::Task<Result<AgentGoal>> GoalStore::get(std::string id) {
  std::vector<json> params{id};
  auto goals = co_await read(kGetSql, std::move(params));
  if (!goals) co_return fail(std::move(goals.error()));
  if (goals->empty()) co_return fail(OrvaneError::invalid_input("Goal 不存在"));
  co_return std::move(goals->front());
}

runtime::Task<Result<std::optional<AgentGoal>>> GoalStore::get_active() {
  std::vector<json> none;
  auto goals = co_await read(kActiveSql, std::move(none));
  if (!goals) co_return fail(std::move(goals.error()));
  // Having no active goal is a success with an empty value, unlike get, where a missing row is an
  // error.
  if (goals->empty()) co_return std::optional<AgentGoal>{};
  co_return std::optional<AgentGoal>(std::move(goals->front()));
}

// The id is not checked beforehand: an unknown one matches no row, and the read afterwards reports
// the missing goal. Both optional columns are overwritten on each call, so moving a completed goal
// to blocked clears its completion time, and passing no reason erases an earlier one.
runtime::Task<Result<AgentGoal>> GoalStore::set_status(std::string id, GoalStatus status,
                                                       std::optional<std::string> blocked_reason) {
  std::string sql(kSetStatusHead);
  sql += status == GoalStatus::Completed ? kNow : std::string_view("NULL");
  sql += kSetStatusTail;
  std::vector<json> params{std::string(status_word(status)), optional_param(blocked_reason), id};
  auto written = co_await exec_write(std::move(sql), std::move(params));
  if (!written) co_return fail(std::move(written.error()));
  co_return co_await get(std::move(id));
}

runtime::Task<Result<AgentGoal>> GoalStore::block(std::string id, std::string reason) {
  auto trimmed = non_empty_opt(reason);
  if (!trimmed) co_return fail(OrvaneError::invalid_input("卡点原因不能为空"));
  co_return co_await set_status(std::move(id), GoalStatus::Blocked, std::move(trimmed));
}

// Reads the goal first, so a missing id or a status other than blocked is refused before any other
// goal is cancelled.
runtime::Task<Result<AgentGoal>> GoalStore::resume(std::string id) {
  auto goal = co_await get(id);
  if (!goal) co_return fail(std::move(goal.error()));
  if (goal->status != GoalStatus::Blocked) co_return fail(OrvaneError::invalid_input("只能恢复已卡住的 Goal"));
  std::vector<wa::Statement> statements;
  statements.emplace_back(std::string(kCancelOtherActiveSql), std::vector<json>{id});
  statements.emplace_back(std::string(kActivateSql), std::vector<json>{id});
  auto written = co_await exec_transaction(std::move(statements));
  if (!written) co_return fail(std::move(written.error()));
  co_return co_await get(std::move(id));
}

// Valid indexes run from 0 to the number of plan steps minus one: with three steps, 2 is accepted
// and 3 is refused. The last step can therefore be reached here, but finishing the goal takes
// set_status.
runtime::Task<Result<AgentGoal>> GoalStore::update_progress(std::string id, std::int64_t step_index) {
  if (step_index < 0) co_return fail(OrvaneError::invalid_input("current_step_index 不能小于 0"));
  auto goal = co_await get(id);
  if (!goal) co_return fail(std::move(goal.error()));
  if (goal->status != GoalStatus::Active) co_return fail(OrvaneError::invalid_input("只能更新进行中 Goal 的进度"));
  // The negative test above makes this cast exact; -1 would otherwise turn into a huge unsigned
  // number and be refused with the range message instead of its own.
  if (static_cast<std::uint64_t>(step_index) >= goal->plan_steps.size())
    co_return fail(OrvaneError::invalid_input("current_step_index 不能超过计划步骤范围"));
  std::vector<json> params{step_index, id};
  auto written = co_await exec_write(std::string(kProgressSql), std::move(params));
  if (!written) co_return fail(std::move(written.error()));
  co_return co_await get(std::move(id));
}

// The builder moves sql and params out of this coroutine's frame, so it can serve one call only.
// Capturing by reference works because the frame stays alive while the request is awaited.
runtime::Task<Result<void>> GoalStore::exec_write(std::string sql, std::vector<json> params) {
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{.sql = std::move(sql), .params = std::move(params), .reply = std::move(reply)};
  });
}

runtime::Task<Result<void>> GoalStore::exec_transaction(std::vector<wa::Statement> statements) {
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{.statements = std::move(statements), .reply = std::move(reply)};
  });
}

}  // namespace orvane::goal
