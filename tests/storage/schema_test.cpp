// Compares the schema of a freshly migrated database with the fixture
// tests/storage/fixtures/schema.sql: every table, column (type, NOT NULL,
// default, key position), foreign key, index (with its columns, order and
// WHERE clause) and trigger, and the full-text table. A change to any
// migration script shows up here. Set ORVANE_WRITE_SCHEMA_FIXTURE to a path
// to get the actual text for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "storage/engine.hpp"
#include "storage_test_support.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace orvane::storage {
namespace {

// Turns each run of whitespace into one space and drops it at both ends, so reindenting a
// migration leaves the fixture valid. A run is only remembered, and written before the next other
// character: "CREATE  TABLE\n t " becomes "CREATE TABLE t".
std::string normalized(std::string sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Walks a result row by row; text() reads the row reached by the last next(). A failed step is
// recorded as a test failure and also ends the caller's loop.
struct Rows {
  sqlite::Statement stmt;
  bool next() {
    auto r = stmt.step();
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }
  std::string text(int i) { return stmt.column_is_null(i) ? "NULL" : stmt.column_text(i); }
};

Rows query(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  return Rows{std::move(*stmt)};
}

std::string describe_schema(sqlite::Connection& conn) {
  std::ostringstream out;
  // A fixed order keeps the text independent of the order of creation. Within one table, type DESC
  // puts triggers first, then the table, then its indexes.
  auto objects = query(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY tbl_name, type DESC, name");
  while (objects.next()) {
    const auto type = objects.text(0);
    const auto name = objects.text(1);
    out << "-- " << type << " " << name << " on " << objects.text(2) << "\n";
    // SQLite stores no SQL for the indexes it makes itself for UNIQUE and PRIMARY KEY constraints;
    // they still appear in their table's index list below.
    if (objects.text(3) != "NULL") out << normalized(objects.text(3)) << ";\n";
    if (type == "table") {
      // table_xinfo also lists hidden and generated columns, which table_info leaves out.
      auto cols = query(conn, "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('" +
                                  name + "') ORDER BY cid");
      while (cols.next()) {
        out << "--   column " << cols.text(0) << " " << cols.text(1) << " type=" << cols.text(2)
            << " notnull=" << cols.text(3) << " default=" << cols.text(4) << " pk=" << cols.text(5)
            << " hidden=" << cols.text(6) << "\n";
      }
      auto fks = query(conn, "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete FROM "
                             "pragma_foreign_key_list('" + name + "') ORDER BY id, seq");
      while (fks.next()) {
        out << "--   foreign key " << fks.text(0) << "." << fks.text(1) << " " << fks.text(3) << " -> " << fks.text(2)
            << "(" << fks.text(4) << ") on update " << fks.text(5) << " on delete " << fks.text(6) << "\n";
      }
      auto indexes = query(conn, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + name +
                                     "') ORDER BY name");
      while (indexes.next()) {
        const auto index = indexes.text(0);
        out << "--   index " << index << " unique=" << indexes.text(1) << " origin=" << indexes.text(2)
            << " partial=" << indexes.text(3) << " (";
        // key = 1 drops the extra columns, such as the rowid, that SQLite appends to an index.
        auto keys = query(conn, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo('" + index +
                                    "') WHERE key = 1 ORDER BY seqno");
        bool first = true;
        while (keys.next()) {
          // An expression has no column name, hence the placeholder. Only departures from
          // ascending BINARY order are printed, as in "name DESC COLLATE NOCASE".
          out << (first ? "" : ", ") << (keys.text(2) == "NULL" ? "<expr>" : keys.text(2))
              << (keys.text(3) == "1" ? " DESC" : "") << (keys.text(4) == "BINARY" ? "" : " COLLATE " + keys.text(4));
          first = false;
        }
        out << ")\n";
      }
    }
  }
  return out.str();
}

using orvane::testing::read_file;

TEST(StorageSchemaTest, MigratedDatabaseMatchesTheFixture) {
  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  {
    // The engine is released at the end of this block, before the schema is read through a direct
    // connection.
    auto engine = testing::run_task(rt, StorageEngine::init(dir.path()));
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
  }
  auto conn = testing::open_db(dir.path() / "orvane.db");
  const std::string actual = describe_schema(conn);
  // Written before the comparison, so the text is there even when the test fails.
  if (const char* out = std::getenv("ORVANE_WRITE_SCHEMA_FIXTURE")) std::ofstream(out) << actual;

  const std::string expected = read_file(orvane::testing::tests_dir() / "storage/fixtures/schema.sql");
  ASSERT_FALSE(expected.empty()) << "fixture missing";
  std::istringstream a(actual), e(expected);
  std::string la, le;
  int line = 0;
  // Both texts advance together until both have ended. If one is shorter, its side reads <end>, so
  // extra lines count as a difference.
  while (true) {
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool ge = static_cast<bool>(std::getline(e, le));
    ++line;
    if (!ga && !ge) break;
    ASSERT_EQ(ga ? la : "<end>", ge ? le : "<end>") << "first difference at fixture line " << line;
  }
}

}  // namespace
}  // namespace orvane::storage
