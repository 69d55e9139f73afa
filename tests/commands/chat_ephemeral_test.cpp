// The ephemeral-session commands through the dispatcher on a real database:
// what each outcome writes, the owner check, and the archive file.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include "chat/ephemeral.hpp"
#include "commands/chat_test_support.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace {

using orvane::ipc::Json;
using orvane::testing::ChatTest;

// Marks sessions as ephemeral and finalizes them with each outcome, then reads the database to see
// what was written. The set-up gives every test one session and two nodes, A and B, which the
// finalize calls select from. For the archived outcome the tests also open the file on disk and
// compare it with its database row. The last test repeats the calls on another owner's session and
// checks that rows and files are untouched.
class ChatEphemeralTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    session(kSession, "");
    // Both nodes start with an expiry date long past, so any write to the date shows, and an
    // untouched node can be recognised by it.
    for (const char* id : {"A", "B"})
      sql(std::string("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by,"
                      " expires_at) VALUES ('") + id + "', 'n', 'k', 's', '{}', '{}', 'g', '2000-01-01T00:00:00+00:00')");
  }
  orvane::ipc::Answer finalize(const std::string& outcome, std::vector<std::string> nodes,
                               const std::string& id = kSession) {
    return call("finalize_ephemeral_session", {{"sessionId", id}, {"outcome", outcome}, {"selectedNodeIds", nodes}});
  }

  // The names and contents of the entries of a gzip tar file.
  static std::map<std::string, std::string> entries(const std::filesystem::path& path) {
    std::map<std::string, std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 4096), ARCHIVE_OK);
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      // The buffer takes its size from the entry's header, and the data has to be read before the
      // next header is requested, which moves the archive past it.
      std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
      archive_read_data(a, data.data(), data.size());
      out[archive_entry_pathname(entry)] = data;
    }
    archive_read_free(a);
    return out;
  }

  // The first eight characters, `01234567`, reappear in the title of the archive row.
  static constexpr const char* kSession = "0123456789abcdef";
};

TEST_F(ChatEphemeralTest, MarkAndUnmark) {
  ASSERT_TRUE(call("mark_session_ephemeral", {{"sessionId", kSession}, {"isEphemeral", true}}).ok);
  auto stamp = scalar(std::string("SELECT ephemeral_decided_at FROM chat_sessions WHERE id = '") + kSession + "'");
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_TRUE(orvane::util::parse_rfc3339(stamp).has_value()) << stamp;
  ASSERT_TRUE(call("mark_session_ephemeral", {{"sessionId", kSession}, {"isEphemeral", false}}).ok);
  // In SQL, joining text with NULL gives NULL, so COALESCE turns the cleared timestamp into a
  // visible word. "0NULL" then means the flag is 0 and the decision time has been removed.
  EXPECT_EQ(scalar(std::string("SELECT is_ephemeral || COALESCE(ephemeral_decided_at, 'NULL') FROM chat_sessions") +
                   " WHERE id = '" + kSession + "'"),
            "0NULL");
}

TEST_F(ChatEphemeralTest, OutcomesWriteTheirRows) {
  ASSERT_TRUE(finalize("kept_90d", {"A", "B"}).ok);
  auto decided = orvane::util::parse_rfc3339(scalar("SELECT ephemeral_decided_at FROM chat_sessions"));
  auto expires = orvane::util::parse_rfc3339(scalar("SELECT expires_at FROM user_nodes WHERE id = 'B'"));
  ASSERT_TRUE(decided && expires);
  // 90 days of 86,400 seconds are 7,776,000 seconds. The equality is exact, so the expiry has to
  // be counted from the stored decision time and not from a second reading of the clock.
  EXPECT_EQ(*expires - *decided, std::chrono::seconds(7'776'000));

  ASSERT_TRUE(finalize("selective_kept", {"A"}).ok);
  // Node A still has the 90-day expiry from the call before, so NULL here shows that keeping a
  // node selectively clears its date as well as changing its scope.
  EXPECT_EQ(scalar("SELECT scope || COALESCE(expires_at, 'NULL') FROM user_nodes WHERE id = 'A'"),
            "library-candidateNULL");

  ASSERT_TRUE(finalize("discarded", {"A", "B"}).ok);
  // The joined text ends with the separator because a discarded session records an empty file
  // path.
  EXPECT_EQ(scalar("SELECT title || '|' || related_node_ids || '|' || outcome || '|' || file_path FROM archives"),
            "Ephemeral session 01234567|[\"A\",\"B\"]|discarded|");
  EXPECT_EQ(scalar("SELECT ephemeral_outcome FROM chat_sessions"), "discarded");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'ephemeral_session_outcome'"), "3");
  // Three finalize calls have succeeded by now, so the newest row by rowid is the one for the
  // discarded outcome.
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'ephemeral_session_outcome' ORDER BY rowid DESC"),
            R"({"outcome":"discarded","selected_node_ids":["A","B"],"session_id":"0123456789abcdef"})");
  EXPECT_FALSE(finalize("forgotten", {}).ok);
}

TEST_F(ChatEphemeralTest, ArchivedOutcomeWritesTheFileItRecords) {
  message("m1", kSession, "user", "keep me");
  ASSERT_TRUE(finalize("archived", {"A"}).ok);
  // The archive id is generated during the call, so the test takes it from the row, up to the
  // first separator, and derives the expected path from it.
  auto row = column("SELECT archive_id || '|' || file_path || '|' || file_sha256 FROM archives");
  ASSERT_EQ(row.size(), 1u);
  auto id = row[0].substr(0, row[0].find('|'));
  auto path = orvane::chat::ephemeral::archive_file_path(engine->data_dir(), id);
  EXPECT_TRUE(path.string().ends_with(id + ".tar.gz"));
  ASSERT_TRUE(std::filesystem::exists(path));
  // The hash is computed again from the finished file, so the recorded one must cover the
  // compressed bytes on disk, not the JSON inside.
  EXPECT_EQ(row[0], id + "|" + path.string() + "|" + *orvane::util::sha256_file_hex(path));
  auto files = entries(path);
  ASSERT_TRUE(files.contains("session.json"));
  auto document = Json::parse(files["session.json"]);
  EXPECT_EQ(document["session_id"], kSession);
  EXPECT_EQ(document["messages"][0]["content"], "keep me");
}

TEST_F(ChatEphemeralTest, AnotherOwnersSessionIsRefusedAndLeftAlone) {
  session("theirs", "V");
  auto marked = call("mark_session_ephemeral", {{"sessionId", "theirs"}, {"isEphemeral", true}});
  EXPECT_FALSE(marked.ok);
  // The refusal comes from the write itself: the statement matches no row of another owner's
  // session, and the affected count of 0 is reported as an error.
  EXPECT_EQ(marked.value, "业务校验失败: 事务语句未影响任何行: 0");
  EXPECT_FALSE(finalize("archived", {"A"}, "theirs").ok);
  EXPECT_FALSE(finalize("kept_90d", {"A"}, "theirs").ok);
  EXPECT_EQ(scalar("SELECT is_ephemeral || COALESCE(ephemeral_outcome, 'NULL') FROM chat_sessions WHERE id = 'theirs'"),
            "0NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archives"), "0");
  // The `kept_90d` call would have moved this date, so the seeded value shows that the refused
  // call left no node update behind.
  EXPECT_EQ(scalar("SELECT expires_at FROM user_nodes WHERE id = 'A'"), "2000-01-01T00:00:00+00:00");
  // The folder may be absent or empty, and either one shows that the refused archive left no file.
  auto dir = engine->data_dir() / "archives";
  EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
}

}  // namespace
