// The ten routes over a scripted agent runtime and a real database: IM
// sessions and their modes, the one-prompt-per-session registry with its
// races (a held bind, an early settle, abort-start), attachments confined to
// the connector's data folder, permission answers, and the event poll with
// its cursors, evictions and gap marks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <fstream>

#include "im_runtime/bridge/bridge_test_support.hpp"
#include "im_runtime/bridge/routes.hpp"
#include "support/eventually.hpp"

namespace orvane::im_runtime::bridge {
namespace routes_test {

using namespace std::chrono_literals;
using chat::ChatPermissionMode;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives the routes over HTTP while the agent's side is scripted. Tests usually push an event,
// wait for its cursor and then poll, because the bridge takes events on its own threads.
class BridgeRoutesTest : public testing::BridgeFixture {
 protected:
  // Polls that find nothing come back soon; a test that polls for an event
  // waits until the bridge has taken it first.
  BridgeRoutesTest() { limits.poll_wait = 50ms; }

  std::future<testing::Answer> prompt_async(const std::string& session) {
    // The launch policy matters: a deferred task would not start before get(), and the test waits
    // for the held bind earlier than that.
    return std::async(std::launch::async, [this, session] { return prompt(session); });
  }
  // Once this returns, the prompt has reserved its session and is waiting inside the agent's bind,
  // with no execution id yet.
  void wait_for_held_bind() {
    ASSERT_TRUE(orvane::testing::eventually([&] { return agent->held_binds() != 0; }));
    ASSERT_EQ(agent->held_binds(), 1u);
  }
  testing::Answer poll(const std::string& session, std::uint64_t after,
                       std::optional<std::string> execution = std::nullopt) {
    json body = {{"sessionId", session}, {"after", after}};
    // The field is left out for a poll of the whole session.
    if (execution) body["executionId"] = *execution;
    return post("/v1/acp/events", body);
  }
  static std::vector<std::uint64_t> cursors(const testing::Answer& answer) {
    std::vector<std::uint64_t> out;
    // A named copy, so that the loop does not run over part of a temporary.
    const json result = answer.result();
    for (const auto& e : result["events"]) out.push_back(e["cursor"]);
    return out;
  }
  // Creates the file inside the data folder, the place attachments are accepted from.
  fs::path attachment(const std::string& name, std::string content = "x") {
    auto path = data_folder() / name;
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(BridgeRoutesTest, NewSessionsAreImChatsThatLoadAndListWhileDesktopAndArchivedOnesDoNot) {
  // Signed in first, so that the new session gets an owner.
  providers.sign_in("user-1");
  auto created = post("/v1/acp/session/new", json::object());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.result()["sessionId"];
  // Parsed JSON objects compare by content, so the order of keys in this text does not matter.
  EXPECT_EQ(created.result()["modes"],
            json::parse(R"({"availableModes":[{"description":"使用桌面当前 Agent 配置；敏感操作仍在原聊天确认","id":"default","name":"默认"},)"
                        R"({"description":"先规划，不执行会修改电脑的操作","id":"plan","name":"计划"}],"currentModeId":"default"})"));
  // In SQL a NULL in any of the joined columns makes the whole result NULL, so this also checks
  // that all four are filled.
  EXPECT_EQ(providers.scalar("SELECT title || '|' || adapter_kind || '|' || owner_user_id || '|' || status FROM "
                             "chat_sessions WHERE id = '" + id + "'"),
            "社媒会话|cc-connect-acp|user-1|active");
  auto loaded = post("/v1/acp/session/load", {{"sessionId", id}});
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.result(), created.result());

  insert_session("desktop", "agent");
  insert_session("archived", "cc-connect-acp", "archived");
  // 128 characters, the longest id allowed. It is found only if the leading space is kept, as a
  // trimmed id would match no row.
  const std::string padded = " " + std::string(127, 'p');
  insert_session(padded, "cc-connect-acp");
  EXPECT_EQ(post("/v1/acp/session/load", {{"sessionId", padded}}).status, 200);
  struct Case {
    json body;
    const char* code;
  };
  // Desktop, archived and missing sessions share one code, so the answer does not tell them apart.
  // The number fails earlier, when the body is read, and therefore gets the internal code.
  const Case cases[] = {
      {{{"sessionId", "desktop"}}, "im_acp_invalid_request"},
      {{{"sessionId", "archived"}}, "im_acp_invalid_request"},
      {{{"sessionId", "missing"}}, "im_acp_invalid_request"},
      {json::object(), "im_acp_invalid_request"},
      {{{"sessionId", std::string(129, 'a')}}, "im_acp_invalid_request"},
      {{{"sessionId", "   "}}, "im_acp_invalid_request"},
      {{{"sessionId", 5}}, "im_acp_internal"},
  };
  for (const auto& c : cases) {
    auto answer = post("/v1/acp/session/load", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.code(), c.code) << c.body;
  }

  // The owner's IM sessions only, newest first, titled when the row has none.
  providers.exec("UPDATE chat_sessions SET owner_user_id = 'user-1'");
  // A missing title tests the fallback, and the late date puts this session ahead of the one
  // created above.
  providers.exec("UPDATE chat_sessions SET title = NULL, updated_at = '2030-01-01 00:00:00' WHERE id = '" + padded + "'");
  // 120 desktop sessions, written in one statement.
  providers.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
                 "INSERT INTO chat_sessions (id, status, adapter_kind) SELECT 'desktop-' || i, 'active', 'agent' FROM n");
  // The desktop rows get the same owner, so their adapter kind is what must keep them off the
  // list.
  providers.exec("UPDATE chat_sessions SET owner_user_id = 'user-1' WHERE adapter_kind = 'agent'");
  auto listed = post("/v1/acp/session/list", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto sessions = listed.result()["sessions"];
  // The padded session and the created one. The archived session has the right kind and owner but
  // is left out for its status.
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  EXPECT_EQ(sessions[0]["sessionId"], padded);
  EXPECT_EQ(sessions[0]["title"], "社媒会话");
  EXPECT_EQ(sessions[0]["cwd"], "");
  // The database's plain "2030-01-01 00:00:00" comes out as an ISO time in UTC.
  EXPECT_EQ(sessions[0]["updatedAt"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(sessions[1]["sessionId"], id);
}

TEST_F(BridgeRoutesTest, OnePromptPerSessionUntilItsRunSettles) {
  const std::string session = new_session();
  // Stops the first prompt between its reservation and its run, so that the second meets a session
  // that has no execution id yet.
  agent->hold_binds();
  auto first = prompt_async(session);
  wait_for_held_bind();
  auto second = prompt(session);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.code(), "im_acp_session_busy");
  agent->release_binds();
  auto answer = first.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.result(), (json{{"executionId", "exec-1"}}));
  // Busy again, now for the other reason: the run is registered and has not settled.
  EXPECT_EQ(prompt(session).code(), "im_acp_session_busy");

  agent->send_product(settled(session, "exec-1"));
  // The first event this bridge takes gets cursor 1. Waiting for it keeps the next prompt from
  // racing the settled event.
  wait_for_cursor(1);
  auto seen = poll(session, 0);
  ASSERT_EQ(seen.result()["events"].size(), 1u) << seen.body;
  // exec-2, not a higher number, because the two refused prompts did not reach the agent.
  EXPECT_EQ(prompt(session).result(), (json{{"executionId", "exec-2"}}));

  // The bind and run the agent got: the trimmed prompt, the resolved route, Chinese replies.
  auto runs = agent->copy(agent->runs);
  // Four prompts were sent; the two refused as busy left no record.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].session_id, session);
  EXPECT_EQ(runs[0].prompt, "hello");
  EXPECT_NE(runs[0].client_user_message_id, runs[0].client_assistant_message_id);
  EXPECT_EQ(runs[0].thinking_level, std::nullopt);
  auto binds = agent->copy(agent->binds);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].response_locale, "zh-CN");
  EXPECT_TRUE(binds[0].preferred_plugin_ids.empty());
  // The bind and the run must agree on the route, so it is resolved once for both or with the same
  // result.
  EXPECT_EQ(binds[0].model_route, runs[0].model_route);
}

TEST_F(BridgeRoutesTest, ARunThatSettlesBeforeItIsRegisteredStillAnswersAndFreesTheSession) {
  const std::string session = new_session();
  // The settled event arrives while the session is only reserved. The prompt must still answer
  // with its id, and the registration that follows must not leave the session occupied by a
  // finished run.
  agent->settle_before_answer = true;
  EXPECT_EQ(prompt(session).result(), (json{{"executionId", "exec-1"}}));
  agent->settle_before_answer = false;
  // Accepted only because the early settle freed the session; otherwise this would be busy.
  EXPECT_EQ(prompt(session).result(), (json{{"executionId", "exec-2"}}));
}

TEST_F(BridgeRoutesTest, AbortStartEndsABindingPromptButLeavesAStartedRun) {
  const std::string session = new_session();
  agent->pending_trust = 2;
  agent->hold_binds();
  auto pending = prompt_async(session);
  // Without this wait the abort could arrive before the reservation and find nothing to end.
  wait_for_held_bind();
  auto aborted = post("/v1/acp/session/abort-start", {{"sessionId", session}});
  EXPECT_EQ(aborted.result(), (json{{"aborted", true}, {"cancelledPermissions", 2}}));
  EXPECT_EQ(agent->copy(agent->trust_cancelled), std::vector<std::string>{session});
  // The released bind succeeds, yet the prompt finds its reservation gone and stops before calling
  // run.
  agent->release_binds();
  auto answer = pending.get();
  EXPECT_EQ(answer.code(), "im_acp_session_start_aborted");
  EXPECT_TRUE(agent->copy(agent->runs).empty());

  ASSERT_EQ(prompt(session).status, 200);
  auto kept = post("/v1/acp/session/abort-start", {{"sessionId", session}});
  // pending_trust is still 2, so the 0 shows that the agent was not asked to cancel trust requests
  // when there was no start to abort.
  EXPECT_EQ(kept.result(), (json{{"aborted", false}, {"cancelledPermissions", 0}}));
  EXPECT_EQ(prompt(session).code(), "im_acp_session_busy");
  auto cancelled = post("/v1/acp/session/cancel", {{"sessionId", session}});
  // exec-1, since the aborted prompt did not get as far as a run.
  EXPECT_EQ(cancelled.result(), (json{{"cancelled", true}, {"executionId", "exec-1"}}));
  EXPECT_EQ(agent->copy(agent->cancels), std::vector<std::string>{"exec-1"});
  auto again = post("/v1/acp/session/cancel", {{"sessionId", session}});
  // The scripted cancel pushes no settled event, so it is the cancel route that freed the session.
  EXPECT_EQ(again.code(), "im_acp_no_active_run");
  EXPECT_EQ(agent->copy(agent->trust_cancelled).size(), 1u);
}

TEST_F(BridgeRoutesTest, PromptsAreTrimmedAndBoundedAndAFailedStartFreesTheSession) {
  const std::string session = new_session();
  // Empty once trimmed.
  EXPECT_EQ(prompt(session, " \n\t ").code(), "im_acp_invalid_request");
  EXPECT_EQ(prompt(session, std::string(kMaxPromptBytes + 1, 'a')).code(), "im_acp_invalid_request");
  // An unknown session id and, on the next line, one longer than 128 characters.
  EXPECT_EQ(prompt("desktop-less").code(), "im_acp_invalid_request");
  EXPECT_EQ(prompt(std::string(129, 's')).code(), "im_acp_invalid_request");

  // Each failed start is followed by another prompt on the same session. Were the reservation
  // kept, the next answer would be im_acp_session_busy instead of the expected code.
  agent->bind_error = OrvaneError::runtime_unavailable("agent gone");
  EXPECT_EQ(prompt(session).code(), "im_acp_pi_unavailable");
  agent->bind_error.reset();
  // This time the bind succeeds and the run fails, so the release is checked at the later step
  // too.
  agent->run_error = OrvaneError::timeout("late");
  EXPECT_EQ(prompt(session).code(), "im_acp_timeout");
  agent->run_error.reset();

  // A route that cannot be resolved: a BYOK route without an account.
  providers.exec("UPDATE chat_sessions SET llm_access_mode = 'byok', llm_provider_id = 'openai', llm_account_id = NULL "
                 "WHERE id = '" + session + "'");
  EXPECT_EQ(prompt(session).code(), "im_acp_model_route_unavailable");
  // Takes the bad route away again, so the session falls back to one that resolves.
  providers.exec("UPDATE chat_sessions SET llm_access_mode = NULL, llm_provider_id = NULL WHERE id = '" + session + "'");

  // Three bytes of white space come on top of the limit, so the bound applies to the trimmed text,
  // and the limit itself is allowed.
  const std::string exact(kMaxPromptBytes, 'a');
  ASSERT_EQ(prompt(session, "  " + exact + "\n").status, 200);
  EXPECT_EQ(agent->copy(agent->runs).back().prompt, exact);
}

TEST_F(BridgeRoutesTest, ImSessionsNeverRunWithFullAccess) {
  const std::string session = new_session();
  struct Case {
    const char* mode_id;
    ChatPermissionMode expected;
  };
  // Run in this order on one session, so each mode replaces the one before. "plan" stands directly
  // before "full_access" to show that the latter really sets Default and does not merely leave the
  // old mode.
  const Case cases[] = {
      {nullptr, ChatPermissionMode::Default},
      {"plan", ChatPermissionMode::AutoReview},
      {"default", ChatPermissionMode::Default},
      {"plan", ChatPermissionMode::AutoReview},
      {"full_access", ChatPermissionMode::Default},
  };
  for (const auto& c : cases) {
    if (c.mode_id) {
      auto set = post("/v1/acp/session/set-mode", {{"sessionId", session}, {"modeId", c.mode_id}});
      // The answer echoes the id that was sent, also for "full_access", although that session then
      // runs in Default.
      EXPECT_EQ(set.result(), (json{{"modeId", c.mode_id}})) << c.mode_id;
    }
    auto started = prompt(session);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(agent->copy(agent->binds).back().permission_mode, c.expected) << (c.mode_id ? c.mode_id : "new");
    EXPECT_EQ(agent->copy(agent->runs).back().permission_mode, c.expected);
    // Frees the session, or the next round's prompt would be busy.
    ASSERT_EQ(post("/v1/acp/session/cancel", {{"sessionId", session}}).status, 200);
  }
  // An unknown mode id is refused, and below so is a known one on a session that is not an IM
  // chat.
  EXPECT_EQ(post("/v1/acp/session/set-mode", {{"sessionId", session}, {"modeId", "fast"}}).code(),
            "im_acp_invalid_request");
  insert_session("desktop", "agent");
  EXPECT_EQ(post("/v1/acp/session/set-mode", {{"sessionId", "desktop"}, {"modeId", "plan"}}).code(),
            "im_acp_invalid_request");
  // A loaded session that never had an entry starts in "default" too.
  insert_session("im-old", "cc-connect-acp");
  ASSERT_EQ(prompt("im-old").status, 200);
  EXPECT_EQ(agent->copy(agent->binds).back().permission_mode, ChatPermissionMode::Default);
}

TEST_F(BridgeRoutesTest, AttachmentsAreRegularFilesInsideTheConnectorsDataFolder) {
  const std::string session = new_session();
  // Cancels each accepted run at once, so that one session serves all attempts and a refusal is
  // about the files, not about a busy session.
  auto attempt = [&](const std::vector<std::string>& files) {
    auto answer = prompt(session, "see files", files);
    if (answer.status == 200) {
      EXPECT_EQ(post("/v1/acp/session/cancel", {{"sessionId", session}}).status, 200);
    }
    return answer;
  };
  std::vector<std::string> many;
  // 33 files: the first 32 are the most a prompt may carry, and the whole list is one too many.
  for (int i = 0; i < 33; ++i) many.push_back(attachment("f" + std::to_string(i) + ".txt").string());
  EXPECT_EQ(attempt(std::vector<std::string>(many.begin(), many.begin() + 32)).status, 200);
  EXPECT_EQ(agent->copy(agent->runs).back().file_references.size(), 32u);
  EXPECT_EQ(attempt(many).code(), "im_acp_attachment_invalid");

  // ftruncate sets the length without writing data, so the size limit is tested without filling
  // the disk.
  auto sparse = [&](const std::string& name, off_t size) {
    auto path = data_folder() / name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path.string();
  };
  // 104,857,600 bytes are 100 * 1024 * 1024, the largest size accepted; one byte more is refused.
  EXPECT_EQ(attempt({sparse("exact.bin", 104'857'600)}).status, 200);
  EXPECT_EQ(attempt({sparse("over.bin", 104'857'601)}).code(), "im_acp_attachment_invalid");

  fs::path outside = providers.dir.path() / "secret.txt";
  std::ofstream(outside) << "secret";
  fs::create_directories(data_folder() / "folder");
  // A link is judged by its target: this one lies inside the folder but leads out and is refused,
  // while link-in.txt below stays inside and is accepted.
  fs::create_symlink(outside, data_folder() / "link-out.txt");
  fs::create_symlink(data_folder() / "f0.txt", data_folder() / "link-in.txt");
  // The first entry is a relative name. A file f0.txt exists in the data folder, but references
  // have to be absolute. Folders are refused as well, including the data folder itself.
  for (const std::string& bad : {std::string("f0.txt"), (data_folder() / "folder").string(), outside.string(),
                                 (data_folder() / "link-out.txt").string(), (data_folder() / "missing.txt").string(),
                                 (data_folder() / ".." / "secret.txt").string(), data_folder().string()})
    EXPECT_EQ(attempt({bad}).code(), "im_acp_attachment_invalid") << bad;

  ASSERT_EQ(attempt({attachment("X.JPG").string(), attachment("a.tar.gz").string(), attachment("README").string(),
                     (data_folder() / "link-in.txt").string()})
                .status,
            200);
  auto files = agent->copy(agent->runs).back().file_references;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename, "X.JPG");
  EXPECT_EQ(files[0].mime_type, "image/jpeg");
  EXPECT_EQ(files[0].path, (data_folder() / "X.JPG").string());
  EXPECT_EQ(files[1].mime_type, "application/octet-stream");
  EXPECT_EQ(files[2].mime_type, "application/octet-stream");
  // The link keeps its own name instead of taking that of its target, f0.txt.
  EXPECT_EQ(files[3].filename, "link-in.txt");
  EXPECT_EQ(files[3].mime_type, "text/plain");
}

TEST_F(BridgeRoutesTest, OnlyPermissionPromptsOfBridgeSessionsAreBufferedAndAnswered) {
  const std::string session = new_session();
  // The desktop session is not one of the bridge's, so this prompt is dropped without using a
  // cursor; perm-1 therefore gets cursor 1.
  agent->send_permission({{"id", "perm-desk"}, {"sessionId", "desktop"}, {"method", "confirm"}});
  agent->send_permission({{"id", "perm-1"}, {"sessionId", session}, {"executionId", "exec-9"}, {"method", "confirm"}});
  // Permission prompts and product events come through separate streams, so without this wait
  // their order, and with it their cursors, would be open.
  wait_for_cursor(1);
  agent->send_product({{"sessionId", "desktop"}, {"event", {{"kind", "message"}}}});
  agent->send_product({{"event", {{"kind", "message"}}}});  // no session: dropped
  agent->send_product({{"sessionId", session}, {"executionId", "exec-9"}, {"event", {{"kind", "message"}}}});
  wait_for_cursor(2);
  auto events = poll(session, 0);
  ASSERT_EQ(events.status, 200) << events.body;
  // Consecutive cursors show that neither the desktop event nor the one without a session took a
  // number.
  ASSERT_EQ(cursors(events), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(events.result()["events"][0]["source"], "permission");
  EXPECT_EQ(events.result()["events"][0]["payload"]["id"], "perm-1");
  EXPECT_EQ(events.result()["events"][1]["source"], "agent");
  EXPECT_EQ(latest_cursor(), 2u);

  auto answered = post("/v1/acp/permission/respond", {{"id", "perm-1"}, {"allowed", false}, {"value", "no"}});
  EXPECT_EQ(answered.result(), (json{{"accepted", true}}));
  auto responses = agent->copy(agent->responses);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].first.id, "perm-1");
  // A refusal reaches the agent as both not confirmed and cancelled, with the value passed along.
  EXPECT_EQ(responses[0].first.confirmed, false);
  EXPECT_EQ(responses[0].first.cancelled, true);
  EXPECT_EQ(responses[0].first.value, "no");
  // The request named no session; the bridge took it from the prompt it had buffered.
  EXPECT_EQ(responses[0].second, session);
  // Not answerable: perm-1 because it has been answered once, perm-desk because it was not
  // buffered, and the last because it does not exist.
  for (const auto* id : {"perm-1", "perm-desk", "unknown"})
    EXPECT_EQ(post("/v1/acp/permission/respond", {{"id", id}, {"allowed", true}}).code(), "im_acp_invalid_request")
        << id;
  // Still one, so the refused answers did not reach the agent.
  EXPECT_EQ(agent->copy(agent->responses).size(), 1u);
}

TEST_F(BridgeRoutesTest, EvictionsAndExecutionsShapeTheGapAndTheEventsAPollSees) {
  const std::string session = new_session();
  const std::string other = new_session();
  // The cursor stands at 0 until the first event is taken.
  EXPECT_EQ(post("/v1/acp/events/cursor", {{"sessionId", session}}).result(), (json{{"cursor", 0}}));
  EXPECT_EQ(post("/v1/acp/events/cursor", json::object()).code(), "im_acp_invalid_request");
  // Cursor 1 is execution A's, everything after it B's, plus one permission prompt without an execution.
  agent->send_product({{"sessionId", session}, {"executionId", "A"}, {"event", {{"kind", "message"}}}});
  // Starts at 1 because A's event fills the first place: 2047 events for B take cursors 2..2048,
  // and the ring is exactly full.
  for (std::size_t i = 1; i < kEventBufferCapacity; ++i)
    agent->send_product({{"sessionId", session}, {"executionId", "B"}, {"n", i}});
  wait_for_cursor(kEventBufferCapacity);
  // Pushed after the wait so that it surely gets cursor 2049. It is the one too many that drops
  // A's event.
  agent->send_permission({{"id", "p"}, {"sessionId", session}});
  wait_for_cursor(kEventBufferCapacity + 1);

  auto from_start = poll(session, 0);
  EXPECT_TRUE(from_start.result()["gap"]);
  auto seen = cursors(from_start);
  ASSERT_EQ(seen.size(), kEventBufferCapacity);
  EXPECT_EQ(seen.front(), 2u);
  EXPECT_EQ(seen.back(), kEventBufferCapacity + 1);
  EXPECT_EQ(from_start.result()["cursor"], kEventBufferCapacity + 1);
  // A poller at 1 has already had the dropped event, so it misses nothing.
  EXPECT_FALSE(poll(session, 1).result()["gap"]);

  auto b = poll(session, 0, "B");
  EXPECT_FALSE(b.result()["gap"]);
  // 2047 events, all still there. The permission prompt names no execution, so B's poll leaves it
  // out and ends at 2048.
  EXPECT_EQ(cursors(b).size(), kEventBufferCapacity - 1);
  EXPECT_EQ(cursors(b).back(), kEventBufferCapacity);
  // A's sole event is gone, and the gap is the only sign of it.
  EXPECT_TRUE(poll(session, 0, "A").result()["gap"]);

  auto none = poll(other, 0);
  // Another session's poll keeps the position it sent instead of jumping to the bridge's latest
  // cursor.
  EXPECT_EQ(none.result(), (json{{"cursor", 0}, {"gap", false}, {"events", json::array()}}));
}

class ShortPollTest : public BridgeRoutesTest {
 protected:
  // Runs after the base constructor, so it overrides the 50 ms before SetUp starts the bridge. The
  // longer wait can be measured reliably.
  ShortPollTest() { limits.poll_wait = 400ms; }
};

TEST_F(ShortPollTest, AWaitingPollEndsOnAnyEventAndAPushDuringItIsSeen) {
  const std::string session = new_session();
  const std::string other = new_session();
  auto started = std::chrono::steady_clock::now();
  auto idle = poll(session, 7);
  const auto waited = std::chrono::steady_clock::now() - started;
  // 50 ms below the configured 400 to allow for timer inaccuracy.
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 5s) << "the poll ends at its own wait";
  // An empty answer returns the position it was given, even though no event has had cursor 7.
  EXPECT_EQ(idle.result(), (json{{"cursor", 7}, {"gap", false}, {"events", json::array()}}));

  // A poll waiting for its session returns that event at once.
  auto waiting = std::async(std::launch::async, [&] { return poll(session, 0); });
  // Gives the other thread time to get into its wait before the event is pushed.
  std::this_thread::sleep_for(100ms);
  agent->send_product({{"sessionId", session}, {"event", {{"kind", "message"}}}});
  auto woken = waiting.get();
  EXPECT_EQ(cursors(woken), std::vector<std::uint64_t>{1});

  // Another session's event ends the wait early with nothing.
  waiting = std::async(std::launch::async, [&] { return poll(session, 1); });
  std::this_thread::sleep_for(100ms);
  started = std::chrono::steady_clock::now();
  agent->send_product({{"sessionId", other}, {"event", {{"kind", "message"}}}});
  auto early = waiting.get();
  // About 300 ms of the 400 are left when the event is pushed, so a shorter time means that the
  // event ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
  // The other session's event took cursor 2, but this poller stays at 1 because nothing was
  // returned to it.
  EXPECT_EQ(early.result(), (json{{"cursor", 1}, {"gap", false}, {"events", json::array()}}));
}

TEST_F(BridgeRoutesTest, ALagMarksTheActiveRunsUntilTheirPollersMovePastTheMark) {
  const std::string first = new_session();
  const std::string second = new_session();
  const std::string idle = new_session();
  agent->lag_product(5);  // no active run: no mark, no cursor
  agent->send_product({{"sessionId", idle}, {"event", {{"kind", "message"}}}});
  wait_for_cursor(1);
  // The event pushed after the lag got cursor 1, so the lag without active runs used no number.
  EXPECT_EQ(latest_cursor(), 1u);
  EXPECT_FALSE(poll(first, 0).result()["gap"]);

  ASSERT_EQ(prompt(first).status, 200);
  ASSERT_EQ(prompt(second).status, 200);
  // What was missed is unknown, so both active runs may be affected. One mark, cursor 2, covers
  // the two of them.
  agent->lag_product(3);
  wait_for_cursor(2);  // the mark
  for (const auto& session : {first, second}) {
    EXPECT_TRUE(poll(session, 0).result()["gap"]) << session;
    EXPECT_TRUE(poll(session, 1).result()["gap"]) << session;
    // The mark names the execution, so it shows in the narrow poll as well as in the session-wide
    // ones above.
    EXPECT_TRUE(poll(session, 1, session == first ? "exec-1" : "exec-2").result()["gap"]) << session;
  }
  // This session has no active run, so the lag left no mark on it.
  EXPECT_FALSE(poll(idle, 1).result()["gap"]);
  agent->send_product({{"sessionId", first}, {"executionId", "exec-1"}, {"event", {{"kind", "message"}}}});
  wait_for_cursor(3);
  auto moved = poll(first, 1);
  ASSERT_EQ(cursors(moved), std::vector<std::uint64_t>{3});
  // The event is returned together with the gap: the mark at 2 lies after the poller's position 1.
  EXPECT_TRUE(moved.result()["gap"]);
  // At 3 the poller has passed the mark. The second session's poller is still at 1, so its gap
  // remains.
  EXPECT_FALSE(poll(first, 3).result()["gap"]);
  EXPECT_TRUE(poll(second, 1).result()["gap"]);
}

// What ShortPollTest checks with 400 ms, the bridge does with 25 s.
TEST(BridgeLimitsTest, AnIdlePollWaitsTwentyFiveSecondsByDefault) {
  EXPECT_EQ(BridgeLimits{}.poll_wait, 25s);
}

}  // namespace routes_test
}  // namespace orvane::im_runtime::bridge
