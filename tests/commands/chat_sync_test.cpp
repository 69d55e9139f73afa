// Chat sync through the dispatcher against the fake cloud, with the local
// history on a real database and the account refresh behind refused tokens.
// The last-push map lives for the whole process, so every test signs in as
// its own user.
#include <gtest/gtest.h>

#include "chat/sync/client.hpp"
#include "commands/chat_test_support.hpp"
#include "util/uuid.hpp"

namespace {

using orvane::fakes::FakeCloud;
using orvane::ipc::Json;
using orvane::testing::ChatTest;
namespace sync = orvane::chat::sync;

// Every test here runs the real command path: local rows go in through SQL, canned answers are set
// on the fake cloud, and the recorded requests are read back afterwards. Because the user id is
// new for each test, its first push has no earlier push time to start from.
class ChatSyncTest : public ChatTest {
 protected:
  // The base set-up runs first. The expiry lies one hour ahead, so a refresh seen in a test comes
  // from a refused request and not from a token that ran out by the clock.
  void SetUp() override {
    ChatTest::SetUp();
    user = orvane::util::new_uuid_v4();
    exp = orvane::auth::now_unix_seconds() + 3600;
  }
  void sign_in() { signed_in(exp, user); }

  // In the member order the page and the cloud receive.
  orvane::ipc::AnswerJson snapshot() {
    // A sync that gives up still counts as a successful command, so callers read "enabled" to
    // learn the outcome. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    auto answer = call("chat_sync_snapshot");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  // Parses the recorded bodies afresh on each call, oldest first, so the size grows through a test
  // and index 1 is the second push.
  std::vector<orvane::ipc::AnswerJson> pushes() {
    std::vector<orvane::ipc::AnswerJson> out;
    for (const auto& r : cloud.requests("POST", "/v1/chat-sync/push"))
      out.push_back(orvane::ipc::AnswerJson::parse(r.body));
    return out;
  }
  // One registered answer serves repeated pushes. When several are registered for a path, they are
  // used in order and the last one stays in force.
  void accept_pushes() { cloud.on_json("POST", "/v1/chat-sync/push", 200, Json::object()); }
  // A template because it takes both the ordered answer type and the plain Json that page_json
  // returns.
  template <typename J>
  static std::vector<std::string> ids(const J& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"]);
    return out;
  }
  void remote(int status, const Json& body) { cloud.on_json("GET", "/v1/chat-sync/snapshot", status, body); }

  std::string user;
  std::int64_t exp = 0;
  // Message m2 belongs to r2, which is not among the sessions: a snapshot hands over both
  // messages, while the history of r1 must filter down to m1. Optional members such as pinned_at
  // and feedback are left out, so that the tests can see them filled in as null.
  const Json kRemote = {{"sessions", {{{"id", "r1"}, {"created_at", "c"}, {"updated_at", "u"}}}},
                        {"messages",
                         {{{"id", "m1"}, {"session_id", "r1"}, {"role", "user"}, {"content", "hi"}, {"created_at", "c"}},
                          {{"id", "m2"}, {"session_id", "r2"}, {"role", "user"}, {"content", "x"}, {"created_at", "c"}}}}};
};

TEST_F(ChatSyncTest, SignedOutSendsNothing) {
  // A token of blanks counts as signed out, even with a refresh token and a user id beside it.
  edit([](auto& s) {
    s.device_token = "  ";
    s.refresh_token = "r";
    s.user_id = "u";
  });
  EXPECT_EQ(snapshot().dump(), R"({"enabled":false,"sessions":[],"messages":[]})");
  EXPECT_EQ(page_json(call("chat_sync_load_history", {{"sessionId", "r1"}})), Json::array());
  // Reading answers with an empty result when signed out, but a change has to fail with a message,
  // since the user would otherwise believe it was made.
  auto renamed = call("chat_sync_rename_session", {{"sessionId", "r1"}, {"title", "t"}});
  EXPECT_FALSE(renamed.ok);
  EXPECT_EQ(renamed.value, "未登录，无法同步云端会话");
  // The stored refresh token must not trigger a call to the account either.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ChatSyncTest, PushesTheOwnersRowsThenAnswersTheSnapshot) {
  sign_in();
  // Both of the user's sessions are pushed, the archived one included, while the session of
  // another owner stays at home. Of the messages, the tool output and the text inside the archived
  // session are held back, which leaves q and a.
  session("active", user, "'2026-01-02 00:00:00'");
  session("shelved", user, "'2026-01-01 00:00:00'", "archived");
  session("foreign", "someone-else");
  message("q", "active", "user", "question", "2025-06-01 00:00:00");
  message("a", "active", "assistant", "answer", "2025-06-01 00:00:01");
  message("t", "active", "tool", "tool output", "2025-06-01 00:00:02");
  message("hidden", "shelved", "user", "archived text", "2025-06-01 00:00:03");
  sql("INSERT INTO chat_message_feedback (message_id, session_id, rating) VALUES ('a', 'active', 'up')");
  accept_pushes();
  remote(200, kRemote);
  auto answer = snapshot();
  EXPECT_TRUE(answer["enabled"].get<bool>());
  // The page gets the cloud's session r1, not the local rows that were just pushed.
  EXPECT_EQ(ids(answer["sessions"]), std::vector<std::string>{"r1"});
  EXPECT_TRUE(answer["sessions"][0]["pinned_at"].is_null());
  EXPECT_EQ(answer["messages"].size(), 2u);

  ASSERT_EQ(pushes().size(), 1u);
  auto body = pushes()[0];
  EXPECT_EQ(ids(body["sessions"]), (std::vector<std::string>{"active", "shelved"}));
  // Compared as text, so member order counts too. client_updated_at repeats updated_at, and the
  // preview is the user's question rather than the reply that follows it.
  EXPECT_EQ(body["sessions"][0].dump(),
            R"({"id":"active","title":"t-active","created_at":"2026-01-02 00:00:00","updated_at":"2026-01-02 00:00:00",)"
            R"("archived_at":null,"pinned_at":null,"source":"desktop","client_updated_at":"2026-01-02 00:00:00",)"
            R"("preview":"question"})");
  EXPECT_EQ(body["sessions"][1]["archived_at"], "2026-01-01 00:00:00");
  EXPECT_EQ(ids(body["messages"]), (std::vector<std::string>{"q", "a"}));
  EXPECT_EQ(body["messages"][1]["feedback"], "up");
  EXPECT_TRUE(body["messages"][0]["tool_calls"].is_null());
  EXPECT_EQ(body["messages"][0]["client_created_at"], "2025-06-01 00:00:00");
  // The expected token is read back from the settings, so the check follows whatever sign_in
  // stored.
  auto request = cloud.requests("POST", "/v1/chat-sync/push")[0];
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + *settings().device_token);
}

TEST_F(ChatSyncTest, LaterRepliesAndRatingChangesReachTheNextPush) {
  sign_in();
  // All three messages carry times from 2025, long before the first push. Their creation time
  // therefore cannot bring them into a later push; a changed run or rating has to.
  session("s", user, "'2026-01-02 00:00:00'");
  message("q", "s", "user", "question", "2025-06-01 00:00:00");
  message("a", "s", "assistant", "", "2025-06-01 00:00:01");
  message("old", "s", "assistant", "settled long ago", "2025-06-01 00:00:02");
  accept_pushes();
  remote(200, kRemote);
  ASSERT_TRUE(snapshot()["enabled"].get<bool>());
  ASSERT_EQ(ids(pushes()[0]["messages"]), (std::vector<std::string>{"q", "a", "old"}));

  // The run fills the reply in and the user rates the question's neighbour.
  sql("UPDATE chat_messages SET content = 'filled in' WHERE id = 'a'");
  sql("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory,"
      " provider_id, resource_snapshot_hash) VALUES ('as', 's', 'rt', '/p', '/w', 'orvane', 'h')");
  // The run's updated_at is what marks the reply as changed. The UPDATE of the content above
  // touches no time column, so without this row the filled-in text would have nothing to select
  // it.
  sql("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status,"
      " resource_snapshot_hash, updated_at) VALUES ('r', 'as', 'a', 'p', 'm', 'settled', 'h', datetime('now'))");
  ASSERT_TRUE(snapshot()["enabled"].get<bool>());
  ASSERT_EQ(pushes().size(), 2u);
  // An exact match: q and old went out with the first push and must not be sent again.
  EXPECT_EQ(ids(pushes()[1]["messages"]), std::vector<std::string>{"a"});
  EXPECT_EQ(pushes()[1]["messages"][0]["content"], "filled in");

  ASSERT_TRUE(call("chat_set_message_feedback", {{"messageId", "old"}, {"rating", "down"}}).ok);
  ASSERT_TRUE(snapshot()["enabled"].get<bool>());
  ASSERT_EQ(pushes().size(), 3u);
  // Whether a goes out again is left open, because its run was updated at nearly the same moment
  // as the previous push. The test asks only that the newly rated message is there and the
  // untouched question is not.
  auto third = ids(pushes()[2]["messages"]);
  EXPECT_NE(std::find(third.begin(), third.end(), "old"), third.end());
  EXPECT_EQ(std::find(third.begin(), third.end(), "q"), third.end());
}

TEST_F(ChatSyncTest, RefusedTokenIsRefreshedThroughTheAccount) {
  sign_in();
  // The two answers are used in turn: the first push is refused, the repeat is accepted. A 204
  // without a body counts as success.
  cloud.on_json("POST", "/v1/chat-sync/push", 401, Json::object());
  cloud.on("POST", "/v1/chat-sync/push", FakeCloud::raw(204, ""));
  // The new expiry and refresh token differ from those of sign_in, so the checks below can tell
  // that the settings were really rewritten.
  cloud.on_json("POST", "/auth/refresh", 200, FakeCloud::token_answer(user, "u@example.test", exp + 600, "refresh-2"));
  remote(200, kRemote);
  auto answer = snapshot();
  EXPECT_TRUE(answer["enabled"].get<bool>());
  auto s = settings();
  EXPECT_EQ(s.refresh_token, "refresh-2");
  EXPECT_EQ(s.access_token_expires_at, exp + 600);
  auto push_requests = cloud.requests("POST", "/v1/chat-sync/push");
  ASSERT_EQ(push_requests.size(), 2u);
  EXPECT_EQ(push_requests[1].header("Authorization").value_or(""), "Bearer " + *s.device_token);
  // The fetch that follows must also use the renewed token, not one remembered from the start of
  // the run.
  EXPECT_EQ(cloud.requests("GET", "/v1/chat-sync/snapshot")[0].header("Authorization").value_or(""),
            "Bearer " + *s.device_token);
  EXPECT_EQ(Json::parse(cloud.requests("POST", "/auth/refresh")[0].body)["refresh_token"], "refresh-0");
}

TEST_F(ChatSyncTest, RunEndsQuietlyWhenTheCloudKeepsRefusing) {
  // For refresh_answer only null or not null matters: the object itself is never sent, and a token
  // answer is built in the loop instead. The two counts are the requests expected in that case
  // alone.
  struct Case {
    const char* name;
    int push_status;
    Json refresh_answer;  // null: the refresh itself is refused
    std::size_t pushes;
    std::size_t refreshes;
    const char* message;
  };
  // One refresh per run is the limit: "refused twice" gives two pushes and one refresh, then
  // stops. A refusal of the refresh, or an answer for another user, ends the run before a second
  // push. Statuses 500 and 403 do not lead to a refresh at all.
  const Case cases[] = {
      {"refused twice", 401, Json::object(), 2, 1, "Web Chat 云端同步登录已过期，已关闭本次云同步"},
      {"refresh refused", 401, nullptr, 1, 1, "Web Chat 云端同步登录已过期，已关闭本次云同步"},
      {"refresh for another user", 401, Json::object(), 1, 1, "Web Chat 云端同步登录已过期，已关闭本次云同步"},
      {"server error", 500, nullptr, 1, 0, "Web Chat 云端同步推送失败"},
      {"forbidden is no refusal of the token", 403, nullptr, 1, 0, "Web Chat 云端同步推送失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cloud of its own gives each case empty answer queues and request counts that start at
    // zero.
    FakeCloud own{harness.runtime().executor()};
    // The extra slashes at the end of the address must be dropped, since the requests are looked
    // up below under their plain paths.
    edit([&](auto& s) { s.orvane_proxy_url = own.base_url() + "//"; });
    // Signing in again for each case puts refresh-0 back after a case that took over refresh-2.
    sign_in();
    own.on_json("POST", "/v1/chat-sync/push", c.push_status, Json::object());
    std::string answer_user = std::string(c.name) == "refresh for another user" ? "intruder" : user;
    if (c.refresh_answer.is_null()) {
      own.on_json("POST", "/auth/refresh", 401, Json::object());
    } else {
      own.on_json("POST", "/auth/refresh", 200, FakeCloud::token_answer(answer_user, "e", exp + 60, "refresh-2"));
    }
    // Three cases log the same text and the event list is not emptied between them, so the check
    // is on growth by one.
    auto before = events->with_message(c.message).size();
    auto answer = snapshot();
    EXPECT_EQ(answer.dump(), R"({"enabled":false,"sessions":[],"messages":[]})");
    EXPECT_EQ(own.requests("POST", "/v1/chat-sync/push").size(), c.pushes);
    EXPECT_EQ(own.requests("POST", "/auth/refresh").size(), c.refreshes);
    // After a failed push the run stops without fetching.
    EXPECT_TRUE(own.requests("GET", "/v1/chat-sync/snapshot").empty());
    auto logged = events->with_message(c.message);
    ASSERT_EQ(logged.size(), before + 1);
    if (c.push_status == 500) {
      EXPECT_EQ(logged.back().fields["error"], "chat sync push failed: 500 Internal Server Error");
    }
    // Only "refused twice" received usable new tokens. In the other two refresh cases the stored
    // token must be unchanged, even where the answer for the wrong user offered refresh-2.
    if (c.refreshes == 1 && std::string(c.name) != "refused twice") {
      EXPECT_EQ(settings().refresh_token, "refresh-0");
    }
  }
}

TEST_F(ChatSyncTest, FetchRefusalRefreshesAndUnreadableSnapshotFails) {
  sign_in();
  accept_pushes();
  // The push passes and only the fetch is refused, so the refresh has to work from this step as
  // well; the second fetch then gets the snapshot.
  remote(401, Json::object());
  remote(200, kRemote);
  cloud.on_json("POST", "/auth/refresh", 200, FakeCloud::token_answer(user, "e", exp + 60, "refresh-2"));
  EXPECT_TRUE(snapshot()["enabled"].get<bool>());
  EXPECT_EQ(cloud.requests("GET", "/v1/chat-sync/snapshot").size(), 2u);

  FakeCloud other{harness.runtime().executor()};
  edit([&](auto& s) { s.orvane_proxy_url = other.base_url(); });
  other.on_json("POST", "/v1/chat-sync/push", 200, Json::object());
  // An answer with status 200 but no messages member is unreadable, and the run fails instead of
  // treating the list as empty.
  other.on_json("GET", "/v1/chat-sync/snapshot", 200, Json{{"sessions", Json::array()}});
  EXPECT_FALSE(snapshot()["enabled"].get<bool>());
  // Exactly one event, so the refused and repeated fetch in the first half logged no failure.
  EXPECT_EQ(events->with_message("Web Chat 云端同步拉取失败").size(), 1u);
}

// The sync run's limit (12 s, here 500 ms) is the run's own: a session's
// history waits for a cloud the run gives up on.
TEST_F(ChatSyncTest, HistoryOutlastsTheSyncRunsLimit) {
  EXPECT_EQ(sync::kSyncTimeout, std::chrono::seconds(12));
  // The limit applies to the whole process, so it must be put back before the test ends.
  sync::set_sync_timeout_for_tests(std::chrono::milliseconds(500));
  sign_in();
  accept_pushes();
  auto slow = FakeCloud::json(200, kRemote);
  // Three times the shortened limit: long enough for the run to give up, short enough for the
  // history call to wait for the same slow answer.
  slow.delay = std::chrono::milliseconds(1'500);
  cloud.on("GET", "/v1/chat-sync/snapshot", slow);
  EXPECT_FALSE(snapshot()["enabled"].get<bool>());
  EXPECT_EQ(pushes().size(), 1u);
  EXPECT_EQ(events->with_message("Web Chat 云端同步拉取失败").size(), 1u);
  auto history = call("chat_sync_load_history", {{"sessionId", "r1"}});
  // Restored before the ASSERT, which leaves the test on failure and would hand the short limit to
  // the tests after it.
  sync::set_sync_timeout_for_tests(sync::kSyncTimeout);
  ASSERT_TRUE(history.ok) << history.value.dump();
  EXPECT_EQ(ids(page_json(history)), std::vector<std::string>{"m1"});
}

TEST_F(ChatSyncTest, CloudSessionCommands) {
  sign_in();
  remote(200, kRemote);
  auto history = page_json(call("chat_sync_load_history", {{"sessionId", "r1"}}));
  EXPECT_EQ(ids(history), std::vector<std::string>{"m1"});
  EXPECT_TRUE(history[0]["feedback"].is_null());
  // A session unknown to the cloud gives an empty history, not an error.
  EXPECT_EQ(page_json(call("chat_sync_load_history", {{"sessionId", "nope"}})), Json::array());

  cloud.on_json("PATCH", "/v1/chat-sync/sessions/a%2Fb", 200, Json::object());
  // The slash in the id must travel as %2F or it would split the path. The blank title goes to the
  // cloud as it is, unlike the local rename, which trims and refuses it.
  EXPECT_TRUE(call("chat_sync_rename_session", {{"sessionId", "a/b"}, {"title", "  "}}).ok);
  auto patch = cloud.requests("PATCH", "/v1/chat-sync/sessions/a%2Fb");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, R"({"title":"  "})");

  // No answer is registered for this path, so the fake replies 404 and the status ends up in the
  // error text.
  auto archived = call("chat_sync_archive_session", {{"sessionId", "gone"}});
  EXPECT_FALSE(archived.ok);
  EXPECT_EQ(archived.value, "cloud session update failed: 404 Not Found");

  FakeCloud refusing{harness.runtime().executor()};
  edit([&](auto& s) { s.orvane_proxy_url = refusing.base_url(); });
  refusing.on_json("GET", "/v1/chat-sync/snapshot", 401, Json::object());
  // Unlike the sync run, this command reports a 401 straight to the caller and does not ask the
  // account for a new token.
  auto refused = call("chat_sync_load_history", {{"sessionId", "r1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "chat sync snapshot failed: 401 Unauthorized");
  EXPECT_TRUE(refusing.requests("POST", "/auth/refresh").empty());
}

TEST(ChatSyncRulesTest, OnlyStatus401MeansTheTokenWasRefused) {
  EXPECT_TRUE(sync::is_unauthorized_error({"chat sync push failed: 401 Unauthorized", 401}));
  // The digits 401 or the word Unauthorized inside a message prove nothing; without a status, as
  // in a connection error, the token is not considered refused.
  EXPECT_FALSE(sync::is_unauthorized_error({"connect to host 10.0.0.401 failed", std::nullopt}));
  EXPECT_FALSE(sync::is_unauthorized_error({"Unauthorized proxy", std::nullopt}));
  EXPECT_FALSE(sync::is_unauthorized_error({"chat sync push failed: 403 Forbidden", 403}));
  EXPECT_EQ(sync::cloud_session_path("a/b"), "/v1/chat-sync/sessions/a%2Fb");
  // The dots are escaped so that the id is not written as a step to the parent path. A plain UUID,
  // as below, passes through unchanged.
  EXPECT_EQ(sync::cloud_session_path(".."), "/v1/chat-sync/sessions/%2E%2E");
  EXPECT_EQ(sync::cloud_session_path("0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69"),
            "/v1/chat-sync/sessions/0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69");
  EXPECT_EQ(sync::owner_watermark_key(std::nullopt), "__legacy__");
}

}  // namespace
