// The connection's statement cache: a text is prepared once and lent again
// reset and unbound; a text already lent out is lent as a fresh statement;
// text holding two statements is refused every time it is asked for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/sqlite.hpp"
#include "storage_test_support.hpp"

namespace orvane::storage {
namespace {

using testing::scalar;

TEST(SqliteStatementCache, LendsResetStatementsAndRefusesSecondStatements) {
  testing::TempDir dir;
  auto conn = std::move(*sqlite::Connection::open(dir.path() / "c.db", sqlite::OpenMode::ReadWriteCreate));
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (v)"));
  constexpr std::string_view kInsert = "INSERT INTO t (v) VALUES (?)";
  {
    auto first = conn.prepare_cached(kInsert);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind_text(1, "bound"));
    auto nested = conn.prepare_cached(kInsert);  // while the first is out
    ASSERT_TRUE(nested);
    EXPECT_NE(&**first, &**nested);
    ASSERT_TRUE((*nested)->run());  // its own, unbound: NULL
    ASSERT_TRUE((*first)->run());
  }
  {
    auto again = conn.prepare_cached(kInsert);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->run());  // the bindings went with the last use
  }
  EXPECT_EQ(scalar(conn, "SELECT group_concat(COALESCE(v, 'null'), ',') FROM t"), "null,bound,null");

  // A changed schema is seen by the kept statement.
  ASSERT_TRUE(conn.execute("SELECT * FROM t"));
  ASSERT_TRUE(conn.execute_script("ALTER TABLE t ADD COLUMN w DEFAULT 'w'"));
  const std::array<nlohmann::json, 1> param{"x"};
  ASSERT_TRUE(conn.execute(kInsert, param));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM t WHERE w = 'w'"), "4");

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto two = conn.execute("INSERT INTO t (v) VALUES (1); DELETE FROM t");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().detail(), "more than one SQL statement");
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM t"), "4");
}

}  // namespace
}  // namespace orvane::storage
