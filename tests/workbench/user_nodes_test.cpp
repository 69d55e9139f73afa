// The user node list through the dispatcher: every row, newest update first,
// the columns copied through with the two flags as booleans.
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

// Seeds user nodes with chosen creation and update times and checks that the list returns each row
// with its columns in table order. Rows are inserted with only some columns set, so the answer
// also shows the table's defaults and which columns stay null.
class UserNodeListTest : public WorkbenchTest {
 protected:
  // The confirmed value goes in as a raw integer, so a test can store something other than 0 or 1.
  void node(const std::string& id, const std::string& created, const std::string& updated, int confirmed = 0) {
    sql("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by, "
        "confirmed_by_user, created_at, updated_at) VALUES ('" + id + "', 'n', 'dsl', 'src', '{\"type\":\"object\"}', "
        "'{}', 'agent', " + std::to_string(confirmed) + ", '" + created + "', '" + updated + "')");
  }
};

TEST_F(UserNodeListTest, ListsEveryColumnInTableOrderNewestFirst) {
  // An empty table answers an empty array, not null; this must run before the first insert.
  EXPECT_EQ(ok("list_user_nodes"), ipc::Json::array());
  // b and a share both times, and a has to come first although it was inserted second. The 2 shows
  // that a nonzero flag reads as true.
  node("b", "2026-01-01 00:00:00", "2026-01-05 00:00:00", 2);
  node("a", "2026-01-01 00:00:00", "2026-01-05 00:00:00");
  // Created first but updated last, so it leads only if the list sorts by update time.
  node("old-but-updated", "2025-01-01 00:00:00", "2026-02-01 00:00:00");
  sql("UPDATE user_nodes SET recent_schema_hashes = '[\"h1\"]', enabled = 1 WHERE id = 'b'");

  auto listed = ordered("list_user_nodes");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "old-but-updated");
  EXPECT_EQ(listed[1]["id"], "a");
  EXPECT_EQ(listed[2]["id"], "b");

  const auto& b = listed[2];
  EXPECT_EQ(keys_of(b),
            (std::vector<std::string>{"id", "name", "version", "kind", "source", "inputs_schema", "outputs_schema",
                                      "description", "generated_by", "confirmed_by_user", "enabled", "created_at",
                                      "updated_at", "maturity", "scope", "recurrence", "execution_count",
                                      "last_output_schema_hash", "recent_schema_hashes", "promoted_at",
                                      "promoted_from", "promotion_offered_count", "last_promotion_offered_at",
                                      "promotion_decision", "compliance_status", "legal_basis", "legal_review_due_at",
                                      "expires_at", "deprecated_at"}));
  EXPECT_EQ(b["confirmed_by_user"], true);
  EXPECT_EQ(b["enabled"], true);
  EXPECT_EQ(listed[1]["confirmed_by_user"], false);
  // Schemas and hash lists stay text.
  EXPECT_EQ(b["inputs_schema"], R"({"type":"object"})");
  EXPECT_EQ(b["recent_schema_hashes"], R"(["h1"])");
  // The insert names no version, maturity or execution count, so these values come from the
  // table's defaults.
  EXPECT_EQ(b["version"], "0.1.0");
  EXPECT_EQ(b["maturity"], "experimental");
  EXPECT_EQ(b["execution_count"], 0);

  const auto& a = listed[1];
  int nulls = 0;
  for (auto it = a.begin(); it != a.end(); ++it) nulls += it->is_null() ? 1 : 0;
  // Null columns keep their keys: 12 of the 29 are null. Row a is counted because b had its hash
  // list filled in above.
  EXPECT_EQ(nulls, 12);
}

}  // namespace
}  // namespace orvane::testing
