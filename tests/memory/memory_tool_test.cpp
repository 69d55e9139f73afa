// The `memory` tool through the real registry on a real database: the
// context and argument checks, the key and size limits, the idempotency
// ledger (replay, reuse, lease), capacity, the operations' rules and
// statements, a revision changed before commit, the compact breaker with
// its hourly probe, and two concurrent calls under one key.
#include <gtest/gtest.h>

#include "memory/memory_tool_support.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/text.hpp"

using orvane::testing::repeated;

namespace {

using nlohmann::json;

// Leaves confidence out, so an entry added this way gets the tool's default, which
// OperationsStoreWhatTheirRulesSay pins at 90.
json add(const std::string& kind, const std::string& content) {
  return {{"operation", "add"}, {"kind", kind}, {"content", content}};
}
json batch(const std::string& key, json operations) {
  return {{"idempotencyKey", key}, {"operations", std::move(operations)}};
}

// Each test starts with session S bound to project P, so a test that calls from S can expect
// `memory` entries to land in P. The helpers read the database directly, which shows what a
// refused call left behind as well as what it answered.
class MemoryBatchToolTest : public orvane::testing::MemoryToolTest {
 protected:
  void SetUp() override {
    MemoryToolTest::SetUp();
    session({.id = "S", .project = "P"});
    session({.id = "Q-session", .project = "Q"});
  }
  // The inner SELECT sits inside COALESCE so that a key with no row reads as 'none'. That
  // separates a call refused before its key was claimed ('none') from a batch that claimed the key
  // and then failed ('failed').
  std::string ledger_status(const std::string& key) {
    return scalar("SELECT COALESCE((SELECT status FROM memory_v2_tool_requests WHERE idempotency_key = '" + key +
                  "'), 'none')");
  }
  // LENGTH counts characters for text, and only active `user` entries are summed, so pending ones
  // do not show here.
  std::string active_user_chars() {
    return scalar("SELECT COALESCE(SUM(LENGTH(content)), 0) FROM memory_v2_entries WHERE kind = 'user' AND"
                  " status = 'active'");
  }
};

// `memory` checks in three steps: the runtime context, then the arguments, then the session. Each
// call below breaks one or two of these, and the message shows which check came first.
TEST_F(MemoryBatchToolTest, TheContextIsCheckedBeforeTheArgumentsAndTheSessionAfter) {
  session({.id = "gone"});
  sql("DELETE FROM chat_sessions WHERE id = 'gone'");
  const json valid = batch("k", json::array({add("user", "喜欢简洁的回答")}));
  EXPECT_EQ(refusal("memory", json::object(), std::nullopt), "安全沙箱违规: memory 工具缺少受信运行时上下文");
  EXPECT_EQ(refusal("memory", valid, std::nullopt), "安全沙箱违规: memory 工具缺少受信运行时上下文");
  EXPECT_TRUE(refusal("memory", json::object(), "gone").starts_with("非法输入: memory 参数无效: "));
  EXPECT_EQ(refusal("memory", valid, "gone"), "安全沙箱违规: 工具会话不存在或已失效");
  // 5 is no argument object at all, yet the answer is about the session: `session_search` looks
  // the session up before it reads its arguments, the reverse of `memory`.
  EXPECT_EQ(refusal("session_search", 5, "gone"), "安全沙箱违规: 工具会话不存在或已失效");
  // An array is read as the request's fields by position, so one element fails on the count of two
  // and not on the type.
  EXPECT_NE(refusal("memory", json::array({"k"}), "S").find("struct MemoryToolRequest with 2 elements"),
            std::string::npos);
  // None of the refusals above may claim a key, or a corrected retry would meet a leftover row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_tool_requests"), "0");
}

TEST_F(MemoryBatchToolTest, KeysAndBatchSizesOutsideTheLimitsAreRefused) {
  const std::string refused = "非法输入: memory 批处理需要 1-100 项操作和有效 idempotencyKey";
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back(add("user", "x" + std::to_string(i)));
  struct Case {
    std::string key;
    json operations;
  };
  // Each case breaks one limit: a key of 161 characters, a key of blanks only, no operations, and
  // 101 operations. 键 takes three bytes in UTF-8, so the 160-character key accepted below is 480
  // bytes long: the limit counts characters.
  const Case cases[] = {{repeated("键", 161), json::array({add("user", "a")})},
                        {"   ", json::array({add("user", "a")})},
                        {"k", json::array()},
                        {"k", many}};
  for (const auto& c : cases) EXPECT_EQ(refusal("memory", batch(c.key, c.operations), "S"), refused) << c.key;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_tool_requests"), "0");

  auto longest = output("memory", batch(repeated("键", 160), json::array({add("user", "一")})), "S");
  EXPECT_EQ(longest["ids"].size(), 1u);
  // Blanks around a key make another key: other operations are not a reuse.
  EXPECT_EQ(output("memory", batch("k", json::array({add("user", "二")})), "S")["replayed"], false);
  EXPECT_EQ(output("memory", batch(" k ", json::array({add("user", "三")})), "S")["replayed"], false);
  EXPECT_EQ(ledger_status(" k "), "completed");
}

// One key is used three times: a first run, a replay of the same operations, and a reuse with
// other operations, which is refused.
TEST_F(MemoryBatchToolTest, ACompletedBatchIsReplayedAndItsKeyIsBound) {
  seed({.id = "old", .content = "旧的偏好", .status = "active"});
  json first = batch("k1", json::array({add("user", "新的偏好"),
                                        {{"operation", "delete"}, {"id", "old"}, {"expectedRevision", 1},
                                         {"permanent", false}}}));
  auto ran = output("memory", first, "S");
  EXPECT_EQ(ran["replayed"], false);
  // The ids follow the order of the operations: the new entry's id first, then `old`, since a
  // deletion that is not permanent still reports its entry.
  ASSERT_EQ(ran["ids"].size(), 2u);
  EXPECT_EQ(ran["ids"][1], "old");

  // The same operations, keys written in another order and `permanent` left out.
  json again = json::parse(R"({"operations": [{"content": "新的偏好", "kind": "user", "operation": "add"},
      {"expectedRevision": 1, "operation": "delete", "id": "old"}], "idempotencyKey": "k1"})");
  // The operations are compared by a hash of their canonical text, made after they are read. Key
  // order is gone by then and a missing `permanent` has become false, so both spellings count as
  // the same batch.
  auto replayed = output("memory", again, "S");
  EXPECT_EQ(replayed["ids"], ran["ids"]);
  EXPECT_EQ(replayed["replayed"], true);
  // A single journey row after two calls shows that the replay wrote nothing.
  EXPECT_EQ(column("SELECT metadata FROM memory_v2_journey WHERE event_type = 'agent_memory_batch_committed'"),
            std::vector<std::string>{R"({"operationCount":2,"sessionId":"S"})"});
  // The deletion moved the revision from 1 to 2 once. Running it again would have failed, as it
  // expects revision 1.
  EXPECT_EQ(scalar("SELECT revision FROM memory_v2_entries WHERE id = 'old'"), "2");

  EXPECT_EQ(refusal("memory", batch("k1", json::array({add("user", "别的")})), "S"),
            "业务校验失败: idempotencyKey 已用于不同的 memory 操作");
}

// Writes the ledger row of a run that never finished by hand, then calls with the same key before
// and after its lease runs out.
TEST_F(MemoryBatchToolTest, AnAbandonedRunHoldsItsKeyForFiveMinutes) {
  const json operations = json::array({add("memory", "项目使用 CMake")});
  auto read = orvane::memory::MemoryToolRequest::read(batch("k", operations));
  ASSERT_TRUE(read.has_value());
  // The hash must match the one the tool computes for these operations. With any other, the call
  // would be refused as a reuse of the key and never reach the lease check.
  const std::string hash = orvane::memory::content_hash(canonical_operations_text(read->operations));
  sql("INSERT INTO memory_v2_tool_requests (idempotency_key, operation_hash, account_id, profile_id, session_id,"
      " status, lease_until) VALUES ('k', '" + hash + "', '__local__', 'default', 'S', 'processing',"
      " datetime('now', '+4 minutes'))");
  EXPECT_EQ(refusal("memory", batch("k", operations), "S"), "业务校验失败: 相同 memory 操作正在处理中");
  // Once the lease has passed, the same key can be taken over, and the batch really runs:
  // `replayed` is false although a row was already there.
  sql("UPDATE memory_v2_tool_requests SET lease_until = datetime('now', '-1 second')");
  EXPECT_EQ(output("memory", batch("k", operations), "S")["replayed"], false);
  EXPECT_EQ(ledger_status("k"), "completed");
  // A `memory` entry takes its project from the calling session, here S in P.
  EXPECT_EQ(scalar("SELECT project_id FROM memory_v2_entries WHERE content = '项目使用 CMake'"), "P");
}

// Active `user` entries hold 1250 + 50 = 1300 characters. Adding 100 makes 1400 and is refused;
// adding 100 and deleting the 50 makes 1350 and fits. The 500 pending characters do not count, or
// the second batch would be refused too.
TEST_F(MemoryBatchToolTest, CapacityIsJudgedOnTheWholeBatch) {
  seed({.id = "big", .content = repeated("a", 1250), .status = "active"});
  seed({.id = "small", .content = repeated("b", 50), .status = "active"});
  seed({.id = "pending", .content = repeated("c", 500)});
  EXPECT_EQ(refusal("memory", batch("over", json::array({add("user", repeated("d", 100))})), "S"),
            "业务校验失败: 记忆批处理超过容量，已整体取消");
  // Capacity is judged after the key is claimed, so unlike a bad argument this refusal leaves a
  // row.
  EXPECT_EQ(ledger_status("over"), "failed");
  EXPECT_EQ(active_user_chars(), "1300");

  // The add comes before the delete on purpose: judged one operation at a time, the total would
  // pass through 1400 and fail.
  auto fits = output("memory", batch("fits", json::array({add("user", repeated("d", 100)),
                                                           {{"operation", "delete"}, {"id", "small"},
                                                            {"expectedRevision", 1}}})),
                     "S");
  EXPECT_EQ(fits["ids"].size(), 2u);
  EXPECT_EQ(active_user_chars(), "1350");
}

TEST_F(MemoryBatchToolTest, OperationsStoreWhatTheirRulesSay) {
  auto added = output("memory", batch("adds", json::array({add("user", "默认置信度"),
                                                            {{"operation", "add"}, {"kind", "user"},
                                                             {"content", "过高"}, {"confidence", 150}},
                                                            {{"operation", "add"}, {"kind", "memory"},
                                                             {"content", "过低"}, {"confidence", -5}}})),
                      "S");
  ASSERT_EQ(added["ids"].size(), 3u);
  struct Stored {
    int index;
    const char* confidence;
    const char* project;
    const char* provenance;
  };
  // Confidence is clamped to 0-100 and not refused: 150 is stored as 100 and -5 as 0. The `user`
  // entries carry no project, while the `memory` entry gets P.
  for (const Stored s : {Stored{0, "90", "NULL", "agent_memory_tool"}, Stored{1, "100", "NULL", "agent_memory_tool"},
                         Stored{2, "0", "P", "agent_memory_tool"}}) {
    const std::string id = added["ids"][s.index];
    EXPECT_EQ(scalar("SELECT confidence || ' ' || COALESCE(project_id, 'NULL') || ' ' || provenance || ' ' ||"
                     " status || ' ' || source_session_id FROM memory_v2_entries WHERE id = '" + id + "'"),
              std::string(s.confidence) + " " + s.project + " " + s.provenance + " active S")
        << s.index;
  }

  session({.id = "far", .project = "Q"});
  seed({.id = "in-p", .content = "P 的记忆", .status = "active", .kind = "memory", .project = "P"});
  seed({.id = "gone", .content = "要彻底删除", .status = "active", .revision = 4});
  seed({.id = "twice", .content = "两次", .status = "active"});
  const json replace_in_p = {{"operation", "replace"}, {"id", "in-p"}, {"content", "改"}, {"expectedRevision", 1}};
  // The same operation succeeds from S further down, so it is the session's project that refuses
  // it here, not the operation itself.
  EXPECT_EQ(refusal("memory", batch("q", json::array({replace_in_p})), "far"),
            "安全沙箱违规: 记忆不属于当前会话项目");
  // An id may be changed once per batch, even when the two operations differ in kind.
  EXPECT_EQ(refusal("memory",
                    batch("dup", json::array({{{"operation", "replace"}, {"id", "twice"}, {"content", "改"},
                                               {"expectedRevision", 1}},
                                              {{"operation", "delete"}, {"id", "twice"}, {"expectedRevision", 1}}})),
                    "S"),
            "非法输入: 同一批处理中重复修改记忆 twice");

  // An entry deleted for good reports no id, so two operations give one id here. A caller cannot
  // match ids to operations by index once a batch purges something.
  auto purged = output("memory", batch("purge", json::array({{{"operation", "delete"}, {"id", "gone"},
                                                              {"expectedRevision", 4}, {"permanent", true}},
                                                             replace_in_p})),
                       "S");
  EXPECT_EQ(purged["ids"], json::array({"in-p"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries WHERE id = 'gone'"), "0");
  // The tombstone keeps the revision after the deleted one, 4 + 1 = 5, and only a hash of the
  // text.
  EXPECT_EQ(scalar("SELECT revision || ' ' || content_hash FROM memory_v2_tombstones WHERE id = 'gone'"),
            "5 " + orvane::memory::content_hash("要彻底删除"));
  EXPECT_EQ(scalar("SELECT revision || ' ' || content FROM memory_v2_entries WHERE id = 'in-p'"), "2 改");
  EXPECT_EQ(column("SELECT result_ids FROM memory_v2_tool_requests WHERE idempotency_key = 'purge'"),
            std::vector<std::string>{R"(["in-p"])"});
}

// The expected revision is checked again by the statement itself at commit. The read sees revision
// 1 and passes; the trigger then makes it 2, so the replace matches no row and the transaction is
// undone.
TEST_F(MemoryBatchToolTest, ARevisionChangedBeforeTheCommitFailsTheWholeBatch) {
  seed({.id = "e", .content = "原文", .status = "active"});
  // Another writer moves the entry on between the batch's read and its
  // commit: here inside the transaction, as the batch's own insert lands.
  sql("CREATE TRIGGER racing AFTER INSERT ON memory_v2_entries WHEN NEW.content = '触发' BEGIN"
      " UPDATE memory_v2_entries SET revision = revision + 1 WHERE id = 'e'; END");
  EXPECT_EQ(refusal("memory",
                    batch("race", json::array({add("user", "触发"), {{"operation", "replace"}, {"id", "e"},
                                                                      {"content", "新文"}, {"expectedRevision", 1}}})),
                    "S"),
            "业务校验失败: 事务语句未影响任何行: 1");
  // This status outlives the rollback, so it is written outside the batch's transaction.
  EXPECT_EQ(ledger_status("race"), "failed");
  // Revision 1 shows that the trigger's own update was undone along with the insert.
  EXPECT_EQ(scalar("SELECT revision || ' ' || content FROM memory_v2_entries WHERE id = 'e'"), "1 原文");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_journey"), "0");
}

TEST_F(MemoryBatchToolTest, TheCompactBreakerStopsAfterThreeFailuresAndProbesHourly) {
  seed({.id = "u1", .content = "喜欢咖啡", .status = "active"});
  seed({.id = "u2", .content = "喜欢茶", .status = "active"});
  // Expects revision 1 of every source, which holds for freshly seeded entries. One source makes a
  // compact that must fail, two make a valid one.
  auto compact = [](const std::string& key, json sources) {
    json revisions = json::object();
    for (const auto& id : sources) revisions[id.get<std::string>()] = 1;
    return batch(key, json::array({{{"operation", "compact"}, {"kind", "user"}, {"sourceIds", sources},
                                    {"content", "喜欢咖啡和茶"}, {"expectedRevisions", revisions}}}));
  };
  const auto state = [&] {
    return scalar("SELECT COALESCE((SELECT failures || ' ' || stopped FROM memory_v2_compact_state), 'none')");
  };
  // Each failure uses a key of its own, so each is a fresh attempt and counts.
  for (const char* key : {"c1", "c2", "c3"})
    EXPECT_EQ(refusal("memory", compact(key, json::array({"u1"})), "S"), "非法输入: compact 至少需要两条记忆");
  EXPECT_EQ(state(), "3 1");

  const std::string stopped = "业务校验失败: 记忆 compact 已连续失败三次，已停止自动整理";
  // This compact is valid, so only the breaker can refuse it. It does so before the key is claimed
  // and without counting another failure.
  EXPECT_EQ(refusal("memory", compact("c4", json::array({"u1", "u2"})), "S"), stopped);
  EXPECT_EQ(ledger_status("c4"), "none");
  EXPECT_EQ(state(), "3 1");
  // The breaker holds back compacts only; other batches still run.
  EXPECT_EQ(output("memory", batch("plain", json::array({add("user", "不整理")})), "S")["replayed"], false);

  // An hour after it stopped one probe goes through; its failure stops the
  // breaker for another hour, its success clears it.
  sql("UPDATE memory_v2_compact_state SET updated_at = datetime('now', '-61 minutes')");
  EXPECT_EQ(refusal("memory", compact("c5", json::array({"u1"})), "S"), "非法输入: compact 至少需要两条记忆");
  EXPECT_EQ(state(), "4 1");
  // The failed probe renewed the time of the stop, so even a valid compact waits again.
  EXPECT_EQ(refusal("memory", compact("c6", json::array({"u1", "u2"})), "S"), stopped);
  sql("UPDATE memory_v2_compact_state SET updated_at = datetime('now', '-61 minutes')");
  // c6 can be used again because its refusal left no ledger row.
  auto probed = output("memory", compact("c6", json::array({"u1", "u2"})), "S");
  EXPECT_EQ(probed["ids"].size(), 1u);
  EXPECT_EQ(state(), "0 0");
  EXPECT_EQ(scalar("SELECT group_concat(status, ' ') FROM memory_v2_entries WHERE id IN ('u1', 'u2')"),
            "archived archived");
}

// The breaker's state is written apart from the batch: when that write fails, the committed
// compact still counts as a success and the failure is only logged.
TEST_F(MemoryBatchToolTest, AFailingBreakerUpdateKeepsTheBatchResult) {
  seed({.id = "u1", .content = "甲", .status = "active"});
  seed({.id = "u2", .content = "乙", .status = "active"});
  sql("CREATE TRIGGER jammed BEFORE INSERT ON memory_v2_compact_state BEGIN SELECT RAISE(ABORT, 'jammed'); END");
  // Capturing must begin before the call, or its warning would be missed.
  auto logs = orvane::testing::capture_logs();
  auto compacted = output("memory", batch("c", json::array({{{"operation", "compact"}, {"kind", "user"},
                                                             {"sourceIds", {"u1", "u2"}}, {"content", "甲乙"},
                                                             {"expectedRevisions", {{"u1", 1}, {"u2", 1}}}}})),
                          "S");
  EXPECT_EQ(compacted["replayed"], false);
  EXPECT_EQ(ledger_status("c"), "completed");
  auto warned = logs->with_message("记忆 compact 熔断状态更新失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("error_category"), "storage");
}

TEST_F(MemoryBatchToolTest, TwoCallsUnderOneKeyRunTheBatchOnce) {
  const json arguments = batch("same", json::array({add("user", "同时到达")}));
  // Starts a call without waiting for it, so that both can be under way together; `get` collects
  // the results later.
  auto start = [&] {
    orvane::tools::ToolRuntimeContext context;
    context.session_id = "S";
    return orvane::storage::testing::start_task(
        rt, registry->execute_with_runtime_context("memory", "call", arguments, std::move(context)));
  };
  auto first = start();
  auto second = start();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // Neither call may be turned away as already in progress: the later one has to end with the
  // first one's result.
  ASSERT_TRUE(a->success && b->success) << a->error.value_or("") << b->error.value_or("");
  EXPECT_EQ(a->output["ids"], b->output["ids"]);
  // Exactly one of the two ran the batch and the other was a replay.
  EXPECT_NE(a->output["replayed"], b->output["replayed"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_journey"), "1");
}

}  // namespace
