// Runtime preparation through the real dispatcher: the managed Node runtime
// packed by the build, the real doctor and migration script of the
// "agent-runtime" resources (or a stand-in doctor), a real database file.
// These tests fail, never skip, when the build's resources are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/service_test_support.hpp"
#include "commands/agent_runtime.hpp"
#include "ipc/dispatch_harness.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "util/sha256.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

using testing::build_resources;
using orvane::testing::write_file;

class PrepareTest : public testing::AgentServiceTest<PrepareTest> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(build_resources() / "agent-runtime" / "host.mjs")) << "agent runtime resources missing";
    ASSERT_TRUE(fs::exists(build_resources() / "platform-node-runtime")) << "managed Node runtime missing";
    AgentServiceTest::SetUp();
  }
  void use_real_agent_runtime() {
    fs::create_directory_symlink(build_resources() / "agent-runtime", resources() / "agent-runtime");
  }
  // The rest of the real runtime beside a stand-in doctor, so a preparation
  // goes on past the doctor.
  void link_rest_of_runtime() {
    for (const auto& entry : fs::directory_iterator(build_resources() / "agent-runtime")) {
      const auto name = entry.path().filename();
      if (name != "host.mjs" && name != "runtime-manifest.json")
        fs::create_symlink(entry.path(), resources() / "agent-runtime" / name);
    }
  }
  // A doctor that counts its runs in `runs`; `tag` makes another host of the same behaviour.
  static std::string counting_doctor(const fs::path& runs, std::string_view tag, std::string_view then) {
    return "import { appendFileSync } from 'node:fs';\nappendFileSync(" + json(runs.string()).dump() +
           ", 'run\\n');\n" + std::string(then) + " // " + std::string(tag) + "\n";
  }
  void use_doctor_again(const fs::path& runs) {
    write_file(resources() / "agent-runtime" / "host.mjs", counting_doctor(runs, "again", "process.exit(0);"));
  }
  void use_doctor(const std::string& script) {
    write_file(resources() / "agent-runtime" / "host.mjs", script);
    fs::copy_file(build_resources() / "agent-runtime" / "runtime-manifest.json",
                  resources() / "agent-runtime" / "runtime-manifest.json");
  }

  orvane::ipc::Answer call(const std::string& command) {
    auto answer = harness.call(command);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(orvane::ipc::Answer::reject("unknown"));
  }
  std::vector<std::string> readiness_events() {
    std::vector<std::string> out;
    for (const auto& payload : f.events_named("agent:runtime-readiness")) out.push_back(payload.dump());
    return out;
  }
  void legacy_session(const std::string& id, const std::string& status = "active",
                      const std::string& created_at = "2025-01-01 00:00:00") {
    f.providers.exec("INSERT INTO chat_sessions (id, status, created_at) VALUES ('" + id + "', '" + status + "', '" +
                     created_at + "')");
    f.providers.exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('" + id +
                     "-u', '" + id + "', 'user', 'hello', '2025-01-01 00:00:01'), ('" + id + "-a', '" + id +
                     "', 'assistant', 'hi there', '2025-01-01 00:00:02')");
  }

};

TEST_F(PrepareTest, FirstPreparationMigratesReconcilesAndBecomesReady) {
  use_real_agent_runtime();
  const std::string chat = "legacy-" + std::to_string(::getpid());
  legacy_session(chat, "claimed");
  // An older session that cannot migrate (its id is blank) comes first in
  // the batch: it is skipped, not fatal.
  const std::string bad = "   ";
  legacy_session(bad, "active", "2024-01-01 00:00:00");
  // A later session with the same messages, in the same fallback folder since
  // its project root is relative, is answered the first one's file: skipped too.
  const std::string twin = "twin-" + std::to_string(::getpid());
  legacy_session(twin, "active", "2025-06-01 00:00:00");
  f.providers.exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p-rel', 'rel', 'relative/dir')");
  f.providers.exec("UPDATE chat_sessions SET project_id = 'p-rel' WHERE id = '" + twin + "'");
  harness.state.manage(f.service());

  auto answer = call("agent_runtime_prepare");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(readiness_events(),
            (std::vector<std::string>{
                R"({"fault":null,"phase":"preparing","target":"linux-x64","version":"0.82.1"})",
                R"({"fault":null,"phase":"ready","target":"linux-x64","version":"0.82.1"})"}));
  std::vector<std::string> keys;
  for (const auto& item : answer.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtimeId", "engine", "version", "phase", "capabilities",
                                            "activeRunCount", "lastErrorCode", "updatedAt"}));
  EXPECT_EQ(answer.value["phase"], "ready");
  EXPECT_EQ(answer.value["activeRunCount"], 0);
  EXPECT_TRUE(answer.value["lastErrorCode"].is_null());
  EXPECT_EQ(answer.value["capabilities"].front(), "messages");
  EXPECT_EQ(answer.value["capabilities"].back(), "follow_up");

  const std::string row_id = "agent-migrated-" + util::sha256_hex(chat);
  auto manifest = util::sha256_file_hex(build_resources() / "agent-runtime" / "runtime-manifest.json");
  ASSERT_TRUE(manifest);
  const std::string row_sql = "SELECT id || '|' || migration_status || '|' || runtime_version || '|' || provider_id || "
                              "'|' || resource_snapshot_hash || '|' || status || '|' || updated_at || '|' || "
                              "runtime_session_path FROM agent_sessions WHERE chat_session_id = '" + chat + "'";
  const auto row = f.providers.scalar(row_sql);
  EXPECT_TRUE(row.starts_with(row_id + "|migrated|0.82.1|orvane|" + *manifest + "|ready|")) << row;
  EXPECT_EQ(f.providers.scalar("SELECT count(*) FROM chat_messages WHERE session_id = '" + chat +
                               "' AND agent_session_id = '" + row_id + "' AND agent_entry_id IS NOT NULL"),
            "2");
  EXPECT_EQ(f.providers.scalar("SELECT status FROM chat_sessions WHERE id = '" + chat + "'"), "active");
  EXPECT_EQ(f.providers.scalar("SELECT count(*) FROM agent_sessions"), "1");
  EXPECT_EQ(f.providers.scalar("SELECT count(*) FROM chat_messages WHERE agent_session_id IS NOT NULL"), "2");

  // A second preparation leaves the migrated row alone: it writes no session row at all.
  f.providers.exec("CREATE TABLE row_writes (n INTEGER); "
                   "CREATE TRIGGER count_insert AFTER INSERT ON agent_sessions BEGIN INSERT INTO row_writes VALUES (1); END; "
                   "CREATE TRIGGER count_update AFTER UPDATE ON agent_sessions BEGIN INSERT INTO row_writes VALUES (1); END; "
                   "CREATE TRIGGER count_delete AFTER DELETE ON agent_sessions BEGIN INSERT INTO row_writes VALUES (1); END;");
  auto again = call("agent_runtime_prepare");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(f.providers.scalar(row_sql), row);
  EXPECT_EQ(f.providers.scalar("SELECT COUNT(*) FROM row_writes"), "0");
  // Nor does it announce anything: it started and ended ready, and a
  // "preparing" would send every open page back to its loading screen.
  EXPECT_EQ(again.value["phase"], "ready");
  EXPECT_EQ(readiness_events().size(), 2u);
  EXPECT_EQ(call("agent_runtime_state").value["updatedAt"], answer.value["updatedAt"]);
}

TEST_F(PrepareTest, FailingDoctorMakesThePreparationAndTheStateAnError) {
  use_doctor("process.exit(1);\n");
  harness.state.manage(f.service());

  auto answer = call("agent_runtime_prepare");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "OVX-RUNTIME-3001");
  EXPECT_EQ(readiness_events().back(),
            R"({"fault":{"code":"OVX-RUNTIME-3001"},"phase":"error","target":"linux-x64","version":"0.82.1"})");
  for (int i = 0; i < 2; ++i) {
    auto state = call("agent_runtime_state");
    EXPECT_EQ(state.value["phase"], "error");
    EXPECT_EQ(state.value["lastErrorCode"], "OVX-RUNTIME-3001");
  }
}

// A damaged Node runtime archive is an integrity failure the page can name,
// while the readiness event keeps its one runtime code.
TEST_F(PrepareTest, ADamagedNodeArchiveFailsItsIntegrityCheck) {
  use_real_agent_runtime();
  const auto node = resources() / "platform-node-runtime";
  fs::remove(node);
  const auto source = build_resources() / "platform-node-runtime" / "linux-x64";
  fs::create_directories(node / "linux-x64");
  fs::copy_file(source / "platform-node-runtime.json", node / "linux-x64" / "platform-node-runtime.json");
  write_file(node / "linux-x64" / "node-runtime-linux-x64.tar.gz", "not the archive the manifest names");
  orvane::testing::TempDir fresh;
  f.shell.data_dir = fresh.path();
  harness.state.manage(f.service());

  auto answer = call("agent_runtime_prepare");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "OVX-RUNTIME-3003");
  EXPECT_EQ(readiness_events().back(),
            R"({"fault":{"code":"OVX-RUNTIME-3001"},"phase":"error","target":"linux-x64","version":"0.82.1"})");
}

// From a ready runtime a failing preparation announces only its error; from
// an error the next one announces "preparing" again, then "ready".
TEST_F(PrepareTest, AnnouncesOnlyWhatChangesTheReadiness) {
  use_doctor("process.exit(0); // ready\n");
  link_rest_of_runtime();
  harness.state.manage(f.service());
  auto phases = [&] {
    std::vector<std::string> out;
    for (const auto& payload : f.events_named("agent:runtime-readiness")) out.push_back(payload["phase"]);
    return out;
  };
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready"}));
  write_file(resources() / "agent-runtime" / "host.mjs", "process.exit(1);\n");
  EXPECT_FALSE(call("agent_runtime_prepare").ok);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready", "error"}));
  write_file(resources() / "agent-runtime" / "host.mjs", "process.exit(0); // ready again\n");
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready", "error", "preparing", "ready"}));
}

// Calls that overlap share one preparation: on a slow machine every page's
// start-up asks, and doctors started side by side starve one another. A call
// made while one runs gets the next preparation, shared with the calls after it.
TEST_F(PrepareTest, OverlappingCallsShareOnePreparation) {
  const fs::path runs = dir_.path() / "doctor-runs";
  use_doctor(counting_doctor(runs, "slow", "setTimeout(() => process.exit(0), 1500);"));
  link_rest_of_runtime();
  harness.state.manage(f.service());
  auto ask = [&] {
    return boost::asio::co_spawn(harness.runtime().executor(), f.service()->prepare(), boost::asio::use_future);
  };
  auto first = ask();
  ASSERT_TRUE(orvane::testing::eventually([&] { return !orvane::testing::read_file(runs).empty(); }));
  ASSERT_EQ(orvane::testing::read_file(runs), "run\n");
  // A changed host, so the next preparation runs a doctor of its own.
  use_doctor_again(runs);
  auto second = ask();
  auto third = ask();
  for (auto* answer : {&first, &second, &third}) {
    auto state = answer->get();
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(state->phase, "ready");
  }
  EXPECT_EQ(orvane::testing::read_file(runs), "run\nrun\n");
}

// A doctor that passed is not run again while the Node executable and the
// host stay the same (it loads the whole package, most of a second of every
// start); a changed host is checked again.
TEST_F(PrepareTest, ADoctorThatPassedRunsAgainOnlyForAnotherHost) {
  const fs::path runs = dir_.path() / "doctor-runs-once";
  use_doctor(counting_doctor(runs, "once", "process.exit(0);"));
  link_rest_of_runtime();
  harness.state.manage(f.service());
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  EXPECT_EQ(orvane::testing::read_file(runs), "run\n");
  use_doctor_again(runs);
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  ASSERT_TRUE(call("agent_runtime_prepare").ok);
  EXPECT_EQ(orvane::testing::read_file(runs), "run\nrun\n");
}

TEST_F(PrepareTest, DoctorRunsWithoutTheBackEndsEnvironmentAndIsBoundedInTime) {
  orvane::testing::ScopedEnv secret{"ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN", "secret-1"};
  use_doctor("process.exit(0);\n");
  auto node = storage::testing::run_task(harness.runtime(), f.service()->prepared_node());
  ASSERT_TRUE(node) << node.error().display();
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"passes", "process.exit(0);", 20s, ""},
      {"exit 1", "process.exit(1);", 20s, "bundled Pi runtime doctor failed"},
      {"sees no secret of the back end",
       "process.exit(process.env.ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN === undefined ? 0 : 3);", 20s, ""},
      // 8 MiB on each stream: a doctor that nobody reads must not stall.
      {"chatty", "const b = 'x'.repeat(8 << 20); process.stdout.write(b); process.stderr.write(b);", 20s, ""},
      {"never ends", "setInterval(() => {}, 1000);", 200ms, "agent runtime doctor timed out"},
  };
  for (const auto& c : cases) {
    const auto script = dir_.path() / (c.name + ".mjs");
    write_file(script, c.script + "\n");
    auto done = storage::testing::run_task(harness.runtime(),
                                           service::run_doctor(node->node_executable, script, c.limit, std::nullopt));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().display();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().detail(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::agent_runtime
