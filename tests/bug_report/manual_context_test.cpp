/*
 * Checks how the context of a manual bug report is gathered from the database: which rows are
 * picked, how the lists are capped and which rows an owner may see. The fixture opens a storage
 * engine in a temporary directory and seeds project p1. The tests add rows over a separate
 * connection, then build runs the lookup on the fixture's runtime through the engine's pool, so
 * the rows must be in place first.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bug_report/manual_context.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::bug_report {
namespace {

class ManualContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = storage::testing::run_task(rt, storage::StorageEngine::init(dir.path()));
    // A fatal failure here makes gtest skip the test body, so no test goes on with a null engine.
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'One', '/w/one')");
  }

  void exec(const std::string& sql) {
    auto conn = storage::testing::open_db(engine->db_path());
    storage::testing::exec(conn, sql);
  }

  void sessions(int count) {
    // The index becomes the seconds of updated_at, so a higher number is more recent: after
    // sessions(19) the newest is s18. The count must stay at 60 or below for the seconds to remain
    // valid.
    for (int i = 0; i < count; ++i)
      exec(fmt::format("INSERT INTO chat_sessions (id, project_id, updated_at) VALUES ('s{}', 'p1', '2026-01-01 "
                       "10:00:{:02}')",
                       i, i));
  }

  Result<std::optional<BugReportContextSnapshot>> build(BugReportContextSelection selection,
                                                        std::optional<std::string> owner = std::nullopt) {
    return storage::testing::run_task(rt, build_manual_context_snapshot(engine->pool(), std::move(owner),
                                                                        std::move(selection)));
  }

  runtime::Runtime rt{2, 1};
  storage::testing::TempDir dir;
  std::shared_ptr<storage::StorageEngine> engine;
};

// The outer result holds no error while the inner optional is empty. The first case names s0,
// which was not inserted, so with the flag false the session need not exist.
TEST_F(ManualContextTest, NothingWantedOrNothingNamedGivesNoContext) {
  for (const auto& selection : {BugReportContextSelection{"p1", "s0", false},
                                BugReportContextSelection{std::nullopt, std::nullopt, true},
                                BugReportContextSelection{" \t", "  ", true}}) {
    auto context = build(selection);
    ASSERT_TRUE(context.has_value());
    EXPECT_FALSE(context->has_value());
  }
}

TEST_F(ManualContextTest, TwentySessionsMarkTheContextTruncated) {
  sessions(19);
  auto context = build({"p1", std::nullopt, true});
  ASSERT_TRUE(context && *context);
  EXPECT_EQ((*context)->recent_project_sessions.size(), 19u);
  EXPECT_FALSE((*context)->truncated);
  EXPECT_EQ((*context)->recent_project_sessions.front().id, "s18") << "most recently updated first";

  // Two more rows make 21, one beyond the 20 the list holds, so the flag turns on.
  exec("INSERT INTO chat_sessions (id, project_id, updated_at) VALUES ('s19', 'p1', '2026-01-02 00:00:00'), "
       "('s20', 'p1', '2026-01-02 00:00:01')");
  context = build({"p1", std::nullopt, true});
  ASSERT_TRUE(context && *context);
  EXPECT_EQ((*context)->recent_project_sessions.size(), 20u);
  EXPECT_TRUE((*context)->truncated);
}

TEST_F(ManualContextTest, AuditEventsStopAtFiftyAcrossRuns) {
  sessions(1);
  exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
       "working_directory, provider_id, resource_snapshot_hash) VALUES ('a0', 's0', 'rt', '/rt', '/w', 'p', 'h')");
  // Six runs of ten events make 60. Taken newest run first, r5 to r1 use up the 50 places, and r0
  // gets no events although it is still listed among the runs.
  for (int run = 0; run < 6; ++run) {
    exec(fmt::format("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, "
                     "resource_snapshot_hash, created_at) VALUES ('r{}', 'a0', 'p', 'm', 'done', 'h', "
                     "'2026-01-01 00:00:0{}')",
                     run, run));
    // The event is tied to its run by execution_id inside the JSON detail; the doubled braces come
    // out of fmt::format as single ones.
    for (int e = 0; e < 10; ++e)
      exec(fmt::format("INSERT INTO audit_log (id, action, detail) VALUES ('e{}_{}', 'agent.step', "
                       "'{{\"execution_id\":\"r{}\"}}')",
                       run, e, run));
  }
  auto context = build({std::nullopt, "s0", true});
  ASSERT_TRUE(context && *context) << (context ? "" : context.error().display());
  const auto& c = **context;
  EXPECT_EQ(c.agent_runs.size(), 6u);
  EXPECT_EQ(c.agent_runs.front().id, "r5") << "newest first";
  ASSERT_EQ(c.agent_audit_events.size(), 50u);
  for (const auto& event : c.agent_audit_events) EXPECT_NE(event.execution_id, "r0") << "the oldest run gets none";
  EXPECT_TRUE(c.truncated);
}

TEST_F(ManualContextTest, OwnerScopesEveryLookup) {
  exec("INSERT INTO chat_sessions (id, project_id, owner_user_id) VALUES ('mine', 'p1', 'u1')");
  // Without an owner, an owned session is reported as missing, not as forbidden.
  EXPECT_EQ(build({std::nullopt, "mine", true}).error().display(), "非法输入: 对话不存在");
  auto owned = build({std::nullopt, "mine", true}, "u1");
  // The project has no owner, so user u1 cannot see it.
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().display(), "非法输入: 项目不存在");
  exec("UPDATE chat_projects SET owner_user_id = 'u1'");
  owned = build({std::nullopt, "mine", true}, "u1");
  ASSERT_TRUE(owned && *owned);
  EXPECT_EQ((*owned)->project->id, "p1");
  // The project was found through the session; the selection keeps just what the caller named.
  EXPECT_FALSE((*owned)->selection.project_id.has_value());
}

}  // namespace
}  // namespace orvane::bug_report
