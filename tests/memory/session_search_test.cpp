// The chat history search on a database made by a build before the trigram
// index: the migration fills the index from the messages already stored, and
// its triggers keep it for a plain sqlite3 client writing afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/core.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace {


class EarlierDatabaseSearchTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir.path() / "orvane.db"; }
  std::shared_ptr<orvane::storage::StorageEngine> init() {
    auto engine = orvane::storage::testing::run_task(rt, orvane::storage::StorageEngine::init(dir.path()));
    EXPECT_TRUE(engine.has_value()) << engine.error().display();
    return engine.value_or(nullptr);
  }
  std::vector<std::string> found(orvane::memory::MemoryCore& core, const std::string& query) {
    orvane::memory::SessionSearchRequest request;
    request.query = query;
    auto hits = orvane::storage::testing::run_task(rt, core.session_search(request));
    EXPECT_TRUE(hits.has_value()) << query << ": " << hits.error().display();
    std::vector<std::string> ids;
    for (const auto& hit : hits.value_or(std::vector<orvane::memory::SessionSearchHit>{})) ids.push_back(hit.message_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  orvane::storage::testing::TempDir dir;
  orvane::runtime::Runtime rt{2, 1};
};

TEST_F(EarlierDatabaseSearchTest, TheMigrationFillsTheIndexAndPlainClientsKeepIt) {
  // An earlier build: every version but "055", and a message stored.
  orvane::storage::testing::apply_versions(db(), [](std::string_view version) { return version != "055"; });
  {
    auto conn = orvane::storage::testing::open_db(db());
    EXPECT_EQ(orvane::storage::testing::scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chat_messages_trigram'"),
              "0");
    orvane::storage::testing::exec(conn,
                           "INSERT INTO chat_sessions (id, title, status, adapter_kind) VALUES ('s1', 't', 'active', 'agent');"
                           "INSERT INTO chat_messages (id, session_id, role, content)"
                           " VALUES ('before', 's1', 'user', 'hello 数据分析很好 world');");
  }

  auto engine = init();
  ASSERT_TRUE(engine);
  orvane::memory::MemoryCore core(engine->pool(), engine->writer());
  EXPECT_EQ(found(core, "数据分析"), std::vector<std::string>{"before"});
  EXPECT_EQ(found(core, "分析很好"), std::vector<std::string>{"before"});

  // The engine's own connections stay open beside it; a plain client waits
  // for a moment's lock as any well-behaved one does.
  const std::string command = "sqlite3 -cmd '.timeout 10000' '" + db().string() +
                              "' \"INSERT INTO chat_messages (id, session_id, role, content)"
                              " VALUES ('after', 's1', 'assistant', '今天天气很好');\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << "Debian's sqlite3 client is needed";
  EXPECT_EQ(found(core, "天气很好"), std::vector<std::string>{"after"});
  EXPECT_EQ(found(core, "天气"), std::vector<std::string>{"after"});
  EXPECT_EQ(found(core, "很好"), (std::vector<std::string>{"after", "before"}));
}

}  // namespace
