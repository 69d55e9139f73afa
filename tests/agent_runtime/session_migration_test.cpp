// Legacy chat sessions into agent session files: the real migration bridge on
// the managed Node runtime over a real database, and small shell stand-ins
// for the answers the real bridge never gives.
#include "agent_runtime/migration/session_migration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "agent_runtime/bridge_test_support.hpp"
#include "runtime/child_process.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/eventually.hpp"

namespace orvane::agent_runtime::migration {
namespace {

namespace fs = std::filesystem;
namespace st = storage::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::write_script;

class SessionMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = st::run_task(rt_, storage::StorageEngine::init(dir_.path() / "data"));
    ASSERT_TRUE(engine) << engine.error().display();
    storage_ = *engine;
    // The spec's default working directory must exist, or the whole migration call is refused
    // before any candidate is tried.
    fs::create_directories(cwd());
  }

  fs::path cwd() const { return dir_.path() / "legacy-cwd"; }

  // Uses a connection of its own next to the engine's pool, so rows can be arranged at any point
  // between batches.
  void exec(const std::string& sql) {
    auto conn = st::open_db(storage_->db_path());
    st::exec(conn, sql);
  }

  // A chat session and its messages, each created a second after the last.
  void session(const std::string& id, const std::string& created_at,
               const std::vector<std::pair<std::string, std::string>>& messages) {
    // Ids, roles and texts are spliced into the SQL as they stand, so test data must not contain a
    // single quote.
    exec("INSERT INTO chat_sessions (id, created_at) VALUES ('" + id + "', '" + created_at + "')");
    // The counter gives each message both its id and its place in time: for session "A" the first
    // is "A-m0" at the session's own time and the second "A-m1" one second later. Distinct times
    // keep the order of messages definite.
    int n = 0;
    for (const auto& [role, content] : messages) {
      exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('" + id + "-m" +
           std::to_string(n) + "', '" + id + "', '" + role + "', '" + content + "', datetime('" + created_at + "', '+" +
           std::to_string(n) + " seconds'))");
      ++n;
    }
  }

  // The last two values are the time limit for each candidate and the batch limit, both wide
  // enough not to matter; tests that are about a limit lower it afterwards.
  SessionMigrationSpec spec(fs::path node, fs::path script) {
    return {std::move(node), std::move(script), dir_.path() / "sessions" / "migrated", cwd(), 60s, 10000};
  }
  // A shell stand-in for the bridge: `body` runs after the input line is read.
  SessionMigrationSpec standin(const std::string& body) {
    auto script = write_script(dir_.path() / "standins", "bridge" + std::to_string(++scripts_) + ".sh",
                               "#!/bin/sh\nread line\n" + body + "\n");
    return spec("/bin/sh", script);
  }

  MigrationResult<SessionMigrationBatch> migrate(const SessionMigrationSpec& s) {
    return st::run_task(rt_, migrate_unmapped_chat_sessions(storage_->pool(), s));
  }
  SessionMigrationBatch batch(const SessionMigrationSpec& s) {
    // If the whole call fails, the error code is reported and an empty batch is returned, so the
    // caller's ASSERT on the item count stops the test before it indexes into the items.
    auto result = migrate(s);
    EXPECT_TRUE(result) << (result ? "" : std::string(result.error().code()));
    return result.value_or(SessionMigrationBatch{});
  }

  // The entries the agent package reads from each session file, "id role
  // text" a line; one process reads them all, since loading the package is
  // what takes the time.
  std::vector<std::vector<std::string>> entries_in(const std::vector<std::string>& paths) {
    auto index =
        testing::agent_resources() / "node_modules" / "@mariozechner" / "pi-coding-agent" / "dist" / "index.js";
    runtime::ChildSpec child;
    child.program = testing::managed_node().string();
    // With -e there is no script path in process.argv, so the file paths start at index 1. Each
    // output line begins with the index of its file, which lets one process serve them all.
    child.args = {"--input-type=module", "-e",
                  "const { SessionManager } = await import('file://" + index.string() +
                      "');"
                      "for (const [n, file] of process.argv.slice(1).entries())"
                      "  for (const e of SessionManager.open(file).getEntries())"
                      "    console.log(n + ' ' + e.id + ' ' + e.message.role + ' ' + e.message.content[0].text);"};
    child.args.insert(child.args.end(), paths.begin(), paths.end());
    auto done = st::run_task(rt_, runtime::run_to_completion(child, 60s));
    EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_text : done.error().display());
    std::vector<std::vector<std::string>> files(paths.size());
    std::istringstream text(done ? done->stdout_text : "");
    // Splits each line into the file index and the rest: "1 abc user hi" puts "abc user hi" into
    // files[1]. An index out of range ends the loop. Message texts must fit on one line, since a
    // line break would be read as a new entry.
    for (std::size_t n; text >> n && n < files.size();) {
      std::string line;
      std::getline(text >> std::ws, line);
      files[n].push_back(line);
    }
    return files;
  }

  // Declared first and so destroyed last: the fixture lets go of the storage engine, then of the
  // folder, while the runtime still exists.
  runtime::Runtime rt_{2};
  st::TempDir dir_;
  std::shared_ptr<storage::StorageEngine> storage_;
  int scripts_ = 0;
};

// Builds a success answer that agrees with itself: for 1 message the entry ids are ["e0"] and the
// count is 1. The number must match the messages of the candidate, or the answer is refused.
// Session id and path are fixed, and no file needs to exist at that path.
std::string answer_line(std::size_t messages) {
  json ids = json::array();
  for (std::size_t i = 0; i < messages; ++i) ids.push_back("e" + std::to_string(i));
  return json{{"ok", true},      {"status", "created"},     {"sessionId", "s-1"}, {"path", "/tmp/s.jsonl"},
              {"entryIds", ids}, {"messageCount", messages}}
      .dump();
}

TEST_F(SessionMigrationTest, RealBridgeWritesSessionFilesOnceAndFindsThemAgain) {
  session("A", "2024-01-01 10:00:00", {{"user", "hello"}, {"assistant", "hi there"}, {"user", "bye"}});
  session("B", "2024-01-02 10:00:00", {{"user", "only me"}, {"user", "still me"}});
  // C has only a system message and D already has an agent session, so neither is a candidate and
  // the batch attempts just A and B.
  session("C", "2024-01-03 10:00:00", {{"system", "setup"}});
  session("D", "2024-01-04 10:00:00", {{"user", "already bound"}});
  exec(
      "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
      "working_directory, provider_id, resource_snapshot_hash) VALUES ('a-d', 'D', 'r-d', '/tmp/d.jsonl', '/tmp', "
      "'openai', 'h')");
  auto s = spec(testing::managed_node(), testing::agent_resources() / "migrate-session.mjs");

  auto first = batch(s);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.attempted, 2u);
  EXPECT_EQ(first.created, 2u);
  // The texts in order of creation, indexed like the items: A is the older chat and comes first.
  const std::vector<std::vector<std::string>> expected = {{"user hello", "assistant hi there", "user bye"},
                                                          {"user only me", "user still me"}};
  std::vector<std::string> files;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& item = first.items[i];
    SCOPED_TRACE(item.chat_session_id);
    EXPECT_EQ(item.chat_session_id, i == 0 ? "A" : "B");
    EXPECT_EQ(item.status, SessionMigrationStatus::Created) << item.error_code.value_or("");
    EXPECT_EQ(item.working_directory, cwd().string());
    ASSERT_TRUE(item.runtime_session_path);
    EXPECT_TRUE(fs::path(*item.runtime_session_path).is_absolute());
    // One entry id for each message; the check comes before the reading below, which pairs the two
    // lists by index.
    ASSERT_EQ(item.entry_ids.size(), expected[i].size());
    files.push_back(*item.runtime_session_path);
  }
  const auto entries = entries_in(files);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(first.items[i].chat_session_id);
    ASSERT_EQ(entries[i].size(), expected[i].size());
    // Joins the id the bridge returned with the role and text of the source message, so a match
    // proves that the id at position j belongs to the entry written for message j.
    for (std::size_t j = 0; j < entries[i].size(); ++j)
      EXPECT_EQ(entries[i][j], first.items[i].entry_ids[j] + " " + expected[i][j]);
  }

  // The first batch did not bind A and B to agent sessions, so both are candidates again. The
  // bridge has to find its earlier files and answer with the same path, session id and entry ids.
  auto second = batch(s);
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.existing, 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second.items[i].status, SessionMigrationStatus::Existing);
    EXPECT_EQ(second.items[i].runtime_session_path, first.items[i].runtime_session_path);
    EXPECT_EQ(second.items[i].runtime_session_id, first.items[i].runtime_session_id);
    EXPECT_EQ(second.items[i].entry_ids, first.items[i].entry_ids);
  }
  // Exactly two directory entries: the second batch added no file, and neither batch left a
  // temporary one behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.session_dir), fs::directory_iterator()), 2);
}

TEST_F(SessionMigrationTest, BridgeAnswersBecomeItemCodes) {
  // The one candidate for all cases below. A batch leaves it unbound whatever the outcome, so each
  // case finds it again.
  session("A", "2024-01-01 10:00:00", {{"user", "hello"}});
  std::string letters(100, 'x');
  std::string valid = answer_line(1);
  // Makes a valid answer of exactly `total` bytes with its newline: the JSON, then total - size -
  // 1 spaces, then "\n". Blanks after the JSON do not change its meaning, so the size alone
  // decides between the two cap cases.
  auto padded = [&](std::size_t total) {
    return "printf '%s' '" + valid + "'; head -c " + std::to_string(total - valid.size() - 1) +
           " /dev/zero | tr '\\0' ' '; printf '\\n'";
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> code;  // nothing: a successful item
  };
  // The answer must be a single line ended by a bare newline, and "ok" must agree with the exit
  // code: true with 0, false with another. Codes from the bridge lose characters such as blanks
  // and "!" and are cut to 80. The stderr case writes 65537 bytes, one more than 64 KiB. The last
  // case has the right message count but lists no entry ids.
  const std::vector<Case> cases = {
      {"error code reduced", "echo '{\"ok\":false,\"error\":{\"code\":\"disk full!\"}}'; exit 1", "diskfull"},
      {"long code cut", "echo '{\"ok\":false,\"error\":{\"code\":\"" + letters + "\"}}'; exit 1", std::string(80, 'x')},
      {"no error member", "echo '{\"ok\":false}'; exit 2", "session_migration_failed"},
      {"ok with exit 1", "echo '" + valid + "'; exit 1", "migration_protocol_failed"},
      {"failure with exit 0", "echo '{\"ok\":false}'", "migration_protocol_failed"},
      {"second line", "echo '" + valid + "'; echo '" + valid + "'", "migration_protocol_failed"},
      {"crlf", "printf '%s\\r\\n' '" + valid + "'", "migration_protocol_failed"},
      {"no final newline", "printf '%s' '" + valid + "'", "migration_protocol_failed"},
      {"stdout at its cap", padded(kStdoutLimit), std::nullopt},
      {"stdout over its cap", padded(kStdoutLimit + 1), "migration_protocol_failed"},
      {"stderr over its cap", "head -c 65537 /dev/zero >&2; echo '" + valid + "'", "migration_protocol_failed"},
      {"status failed", "echo '{\"ok\":true,\"status\":\"failed\"}'", "invalid_bridge_status"},
      {"relative path", "echo '{\"ok\":true,\"status\":\"created\",\"sessionId\":\"s\",\"path\":\"s.jsonl\"}'",
       "invalid_runtime_session_path"},
      {"count mismatch",
       "echo '{\"ok\":true,\"status\":\"existing\",\"sessionId\":\"s\",\"path\":\"/s\",\"messageCount\":1}'",
       "migration_count_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = batch(standin(c.body));
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(b.items[0].error_code, c.code);
    // A case without a code is a success, and the only successful answers in the table say
    // "created".
    EXPECT_EQ(b.items[0].status, c.code ? SessionMigrationStatus::Failed : SessionMigrationStatus::Created);
    // The count comes from the source chat and not from the answer, so it is 1 even where the
    // bridge reported a failure without any count.
    EXPECT_EQ(b.items[0].message_count, 1u);
  }
}

TEST_F(SessionMigrationTest, BeforeEpochMessagesNeverReachTheBridge) {
  // One hour before 1970, so the message's time as a Unix timestamp would be negative.
  session("old", "1969-12-31 23:00:00", {{"user", "from the past"}});
  auto marker = dir_.path() / "bridge-ran";
  auto b = batch(standin("touch " + marker.string() + "; echo '" + answer_line(1) + "'"));
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(b.items[0].error_code, "invalid_migration_input");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SessionMigrationTest, BatchLimitTakesTheOldestCandidates) {
  // Inserted from newest to oldest, so taking rows in insertion order would give s5 and s4 instead
  // of the expected s1 and s2.
  for (int i = 5; i >= 1; --i)
    session("s" + std::to_string(i), "2024-01-0" + std::to_string(i) + " 00:00:00", {{"user", "x"}});
  auto s = standin("echo '" + answer_line(1) + "'");
  s.batch_limit = 2;
  auto b = batch(s);
  // Only the candidates within the limit count as attempted; the other three are not reported as
  // skipped or failed.
  EXPECT_EQ(b.attempted, 2u);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0].chat_session_id, "s1");
  EXPECT_EQ(b.items[1].chat_session_id, "s2");
}

TEST_F(SessionMigrationTest, SleepingBridgeTimesOutAndTheNextCandidateRuns) {
  session("first", "2024-01-01 00:00:00", {{"user", "x"}});
  session("second", "2024-01-02 00:00:00", {{"user", "y"}});
  // Tells the two runs of the same script apart: the first finds no marker, creates it and sleeps,
  // and the second finds it and answers at once.
  auto marker = dir_.path() / "slept";
  // The script writes the background sleeper's pid here before it waits, so the test can check on
  // that process after the batch is over.
  auto pid_file = dir_.path() / "sleeper.pid";
  // The first run leaves a sleeping grandchild holding the output open.
  auto s = standin("if [ -e " + marker.string() + " ]; then echo '" + answer_line(1) + "'; exit 0; fi\n" + "touch " +
                   marker.string() + "; sleep 30 & echo $! > " + pid_file.string() + "; wait");
  // Each candidate's limit: the sleeper meets it, the quick second run does not.
  s.timeout = 300ms;
  auto b = batch(s);
  ASSERT_EQ(b.items.size(), 2u);
  // A timeout fails just its own item; the batch goes on, and the second candidate gets a full
  // time limit of its own.
  EXPECT_EQ(b.items[0].error_code, "migration_timeout");
  EXPECT_EQ(b.items[1].status, SessionMigrationStatus::Created);
  std::ifstream pid_text(pid_file);
  int sleeper = 0;
  pid_text >> sleeper;
  // The value stays 0 if no pid could be read, and the check on the process below would then say
  // nothing about the sleeper.
  ASSERT_GT(sleeper, 0);
  // A killed grandchild lingers as a zombie until init, whenever it comes
  // round, reaps it: a zombie runs no more.
  EXPECT_TRUE(orvane::testing::eventually([&] { return !testing::process_alive(sleeper); })) << "the bridge's group was not killed";
}

// The bridge answers and exits, but leaves a grandchild that keeps its output
// open: the answer counts at once, not when the deadline (a minute) ends the
// wait, and the grandchild goes with the bridge's group.
TEST_F(SessionMigrationTest, AnAnswerLeftBehindAnOpenPipeCountsOnceTheBridgeHasExited) {
  session("A", "2024-01-01 00:00:00", {{"user", "x"}});
  auto pid_file = dir_.path() / "lingering.pid";
  // The background sleep inherits stdout, so the pipe does not reach its end when the script
  // exits. Waiting for the end of output would last until the 60-second limit and turn this answer
  // into a timeout.
  auto b = batch(standin("sleep 120 & echo $! > " + pid_file.string() + "; echo '" + answer_line(1) + "'"));
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(b.items[0].status, SessionMigrationStatus::Created);
  EXPECT_EQ(b.items[0].error_code, std::nullopt);
  std::ifstream pid_text(pid_file);
  int lingering = 0;
  pid_text >> lingering;
  ASSERT_GT(lingering, 0);
  // The sleeper would live for 120 seconds by itself, so its early end shows that it was killed
  // along with the bridge's group.
  EXPECT_TRUE(orvane::testing::eventually([&] { return !testing::process_alive(lingering); }));
}

TEST_F(SessionMigrationTest, InvalidSpecsFailTheWholeCall) {
  session("A", "2024-01-01 10:00:00", {{"user", "hello"}});
  // A spec that works as it stands, so each refusal below comes from the case's own change.
  auto good = standin("echo '" + answer_line(1) + "'");
  struct Case {
    std::string name;
    std::function<void(SessionMigrationSpec&)> change;
    std::string message;
  };
  // The first case breaks two rules at once, and its message shows that the path of the node
  // executable is checked before the timeout. The limits and the existence of the working
  // directory share one message.
  const std::vector<Case> cases = {
      {"relative node and zero timeout",
       [](auto& s) {
         s.node_executable = "sh";
         s.timeout = 0s;
       },
       "node executable must be absolute"},
      {"relative session dir", [](auto& s) { s.session_dir = "sessions"; }, "session directory must be absolute"},
      {"zero batch", [](auto& s) { s.batch_limit = 0; },
       "process paths, directories, timeout, or batch limit are invalid"},
      {"missing cwd", [&](auto& s) { s.default_cwd = dir_.path() / "nowhere"; },
       "process paths, directories, timeout, or batch limit are invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one case's change does not carry over into the next.
    auto s = good;
    c.change(s);
    auto result = migrate(s);
    // The call itself returns the error and no batch, unlike a bad candidate, which becomes a
    // failed item among the others.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SessionMigrationError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message, c.message);
    // The same code that a single item gets for unusable messages, so the code alone does not tell
    // a bad spec from a bad chat.
    EXPECT_EQ(result.error().code(), "invalid_migration_input");
  }
}

}  // namespace
}  // namespace orvane::agent_runtime::migration
