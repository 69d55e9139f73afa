#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage_test_support.hpp"
#include "tools/capability/canonical_json.hpp"
#include "tools/capability/record_io.hpp"
#include "tools/capability/snapshot_store.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"
#include "tools/registry/startup_phase.hpp"

namespace orvane::tools::registry {
namespace {

using namespace capability;
using storage::testing::run_task;

RegisteredTool snapshot_tool(std::string name, std::string_view schema = R"({"type":"object"})") {
  RegisteredTool t;
  t.name = std::move(name);
  t.description = "d";
  t.parameters = Json::parse(schema);
  t.source = ToolSource::from("builtin.test");
  t.handler = handler::make_handler([](Json) -> runtime::Task<Result<Json>> { co_return Json(true); });
  return t;
}

// One data directory across "runs": each run opens a new engine and registry
// on it, as a restart does.
class CapabilitySnapshotTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(runtime::Task<T> task) {
    return run_task(rt_, std::move(task));
  }

  void open_run() {
    registry_.reset();
    engine_.reset();
    auto engine = run(storage::StorageEngine::init(dir_.path()));
    ASSERT_TRUE(engine) << engine.error().display();
    engine_ = *engine;
    registry_ = DefaultToolRegistry::create();
  }

  Result<std::size_t> attach() { return run(registry_->attach_capability_storage(engine_)); }
  void add(RegisteredTool t) { ASSERT_TRUE(run(registry_->register_tool(std::move(t)))); }

  // Rows as "id|version|availability|is_current", in primary key order.
  std::vector<std::string> rows() {
    auto conn = storage::sqlite::Connection::open(dir_.path() / "orvane.db", storage::sqlite::OpenMode::ReadOnly);
    EXPECT_TRUE(conn);
    auto stmt = conn->prepare(
        "SELECT capability_id, capability_version, availability, is_current FROM tool_capability_snapshots "
        "ORDER BY capability_id, capability_version");
    std::vector<std::string> out;
    while (*stmt->step())
      out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) + "|" +
                    std::to_string(stmt->column_int64(3)));
    return out;
  }

  void exec(std::string_view sql, std::vector<Json> params) {
    auto conn = storage::sqlite::Connection::open(dir_.path() / "orvane.db", storage::sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(sql, params));
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{2, 1};
  std::shared_ptr<storage::StorageEngine> engine_;
  std::shared_ptr<DefaultToolRegistry> registry_;
};

TEST_F(CapabilitySnapshotTest, SnapshotsSurviveARestartAsNotRegistered) {
  open_run();
  add(snapshot_tool("early"));  // before the attach: written by it
  ASSERT_EQ(*attach(), 0u);
  add(snapshot_tool("b"));
  add(snapshot_tool("c"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"b|legacy-v1|available|1", "c|legacy-v1|available|1",
                                              "early|legacy-v1|available|1"}));
  const auto hash = run(registry_->get_capability_node("b"))->schema_hash;

  open_run();
  add(snapshot_tool("c"));  // registered again before the attach: stays available
  ASSERT_EQ(*attach(), 2u);
  auto nodes = run(registry_->list_capability_nodes());
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].availability, CapabilityAvailabilityV1::unavailable("runtime_not_registered_after_restart"));
  EXPECT_TRUE((*nodes)[1].availability.is_available());
  EXPECT_EQ(rows(), (std::vector<std::string>{"b|legacy-v1|unavailable|1", "c|legacy-v1|available|1",
                                              "early|legacy-v1|unavailable|1"}));
  EXPECT_EQ(run(registry_->validate_capability_binding({"b", "legacy-v1", hash})).error().display(),
            "业务校验失败: 能力当前不可用: b (runtime_not_registered_after_restart)");

  add(snapshot_tool("b"));
  EXPECT_TRUE(run(registry_->validate_capability_binding({"b", "legacy-v1", hash})));
  EXPECT_EQ(rows().front(), "b|legacy-v1|available|1");
}

TEST_F(CapabilitySnapshotTest, ANewVersionKeepsTheOldRowAsNotCurrent) {
  open_run();
  ASSERT_TRUE(attach());
  ToolCapabilityRegistrationV1 r;
  r.capability_id = "cap";
  r.capability_version = "1";
  r.runtime.kind = "builtin";
  ASSERT_TRUE(run(registry_->register_capability(snapshot_tool("t"), r)));
  ASSERT_TRUE(run(registry_->register_capability(snapshot_tool("t"), r)));
  EXPECT_EQ(rows(), std::vector<std::string>{"cap|1|available|1"});
  r.capability_version = "2";
  ASSERT_TRUE(run(registry_->register_capability(snapshot_tool("t"), r)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"cap|1|available|0", "cap|2|available|1"}));
}

// A start writes the snapshots whose stored row would change (a new schema,
// a capability now not registered) and leaves the others as they are: their
// last sighting stays where it was.
TEST_F(CapabilitySnapshotTest, AStartWritesOnlyTheSnapshotsThatChanged) {
  const auto seen = [&] {
    std::vector<std::string> out;
    auto conn = storage::sqlite::Connection::open(dir_.path() / "orvane.db", storage::sqlite::OpenMode::ReadOnly);
    auto stmt = conn->prepare(
        "SELECT capability_id || '|' || availability || '|' || is_current || '|' ||"
        " CASE last_seen_at WHEN '2000-01-01 00:00:00' THEN 'kept' ELSE 'written' END"
        " FROM tool_capability_snapshots ORDER BY capability_id, is_current");
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  };
  const auto age_rows = [&] { exec("UPDATE tool_capability_snapshots SET last_seen_at = '2000-01-01 00:00:00'", {}); };
  open_run();
  ASSERT_TRUE(attach());
  add(snapshot_tool("grows"));
  add(snapshot_tool("idle"));
  add(snapshot_tool("same"));

  open_run();
  add(snapshot_tool("grows", R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  add(snapshot_tool("same"));
  age_rows();
  ASSERT_EQ(*attach(), 1u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"grows|available|0|kept", "grows|available|1|written",
                                              "idle|unavailable|1|written", "same|available|1|kept"}));

  open_run();
  age_rows();
  ASSERT_EQ(*attach(), 3u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"grows|available|0|kept", "grows|unavailable|1|written",
                                              "idle|unavailable|1|kept", "same|unavailable|1|written"}));
}

TEST_F(CapabilitySnapshotTest, RowsThatDoNotVerifyAreSkipped) {
  open_run();
  ASSERT_TRUE(attach());
  add(snapshot_tool("altered", R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  add(snapshot_tool("broken"));
  add(snapshot_tool("fine"));
  add(snapshot_tool("spaced"));
  // A descriptor whose schema no longer matches its hash, and a node that
  // does not read; a node written with other spacing is still the same node.
  exec("UPDATE tool_capability_snapshots SET descriptor_json = json_set(descriptor_json, '$.inputSchema.type', 'array') "
       "WHERE capability_id = ?",
       {"altered"});
  exec("UPDATE tool_capability_snapshots SET node_json = json_remove(node_json, '$.formFields') WHERE capability_id = ?",
       {"broken"});
  exec("UPDATE tool_capability_snapshots SET node_json = replace(node_json, ',\"', ', \"') WHERE capability_id = ?",
       {"spaced"});
  open_run();
  auto loaded = run(load_tool_capability_snapshots(*engine_));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->front().descriptor.capability_id, "fine");
  EXPECT_EQ(loaded->back().descriptor.capability_id, "spaced");
  EXPECT_EQ(loaded->back().node, compile_executable_node(loaded->back().descriptor));
  EXPECT_EQ(*attach(), 2u);
  EXPECT_EQ(run(registry_->validate_capability_binding({"altered", "legacy-v1", "x"})).error().display(),
            "非法输入: 能力不存在: altered");
}

// Rows already restored once are kept unread by the next start: they answer
// exactly as a row read at start does, and one that no longer reads or
// verifies is absent from every answer.
TEST_F(CapabilitySnapshotTest, RowsKeptUnreadAnswerAsRowsReadAtStart) {
  open_run();
  ASSERT_TRUE(attach());
  add(snapshot_tool("altered", R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  add(snapshot_tool("broken"));
  add(snapshot_tool("kept", R"({"type":"object","properties":{"p":{"type":"string"}}})"));
  add(snapshot_tool("later"));
  open_run();
  ASSERT_EQ(*attach(), 4u);  // all read and written as not registered
  const auto first_nodes = run(registry_->list_capability_nodes());
  ASSERT_TRUE(first_nodes);
  const auto first_kept = run(registry_->get_capability_node("kept"));
  ASSERT_TRUE(first_kept);
  const auto first_binding =
      run(registry_->validate_capability_binding({"kept", "legacy-v1", first_kept->schema_hash})).error().display();

  exec("UPDATE tool_capability_snapshots SET descriptor_json = json_set(descriptor_json, '$.inputSchema.type', 'array') "
       "WHERE capability_id = ?",
       {"altered"});
  exec("UPDATE tool_capability_snapshots SET node_json = json_remove(node_json, '$.formFields') WHERE capability_id = ?",
       {"broken"});
  const auto stored_rows = rows();
  for (const bool get_first : {false, true}) {
    open_run();
    ASSERT_EQ(*attach(), 4u);
    EXPECT_EQ(rows(), stored_rows);  // nothing to write
    if (get_first) {
      EXPECT_EQ(run(registry_->get_capability_node("kept")), first_kept);
      EXPECT_FALSE(run(registry_->get_capability_node("broken")));
    }
    auto nodes = run(registry_->list_capability_nodes());
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ(to_json_text((*nodes)[0]), to_json_text((*first_nodes)[2]));  // kept
    EXPECT_EQ(to_json_text((*nodes)[1]), to_json_text((*first_nodes)[3]));  // later
    EXPECT_EQ(run(registry_->get_capability_node("kept")), first_kept);
    EXPECT_FALSE(run(registry_->get_capability_node("altered")));
    EXPECT_EQ(run(registry_->validate_capability_binding({"kept", "legacy-v1", first_kept->schema_hash}))
                  .error()
                  .display(),
              first_binding);
    EXPECT_EQ(run(registry_->validate_capability_binding({"broken", "legacy-v1", "x"})).error().display(),
              "非法输入: 能力不存在: broken");
  }

  // A registration naming an unread row replaces it; a registration at start
  // that matches its row writes nothing.
  add(snapshot_tool("later"));
  EXPECT_TRUE(run(registry_->get_capability_node("later"))->availability.is_available());
  open_run();
  add(snapshot_tool("later"));
  exec("UPDATE tool_capability_snapshots SET last_seen_at = '2000-01-01 00:00:00'", {});
  ASSERT_EQ(*attach(), 3u);
  auto conn = storage::sqlite::Connection::open(dir_.path() / "orvane.db", storage::sqlite::OpenMode::ReadOnly);
  auto stmt = conn->prepare("SELECT count(*) FROM tool_capability_snapshots WHERE last_seen_at <> '2000-01-01 00:00:00'");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 0);
}

// A start keeps a row unread exactly when its descriptor text ends as the
// writer ends a not-registered one, whether or not the index of such rows
// holds it: a damaged row kept unread warns at first use, one read at start
// warns then and is not restored.
TEST_F(CapabilitySnapshotTest, ARowIsKeptUnreadExactlyWhenItsTextSaysNotRegistered) {
  struct Case {
    std::string id;
    std::string_view edit;  // SQL on the row of `id`, after it was restored once
    bool marked;            // in the index of rows not registered
    bool restored;
    bool warned_at_start;
    bool warned_at_first_use;
  };
  const Case cases[] = {
      {"as_written", "", true, true, false, false},
      {"damaged", "descriptor_json = json_set(descriptor_json, '$.inputSchema.type', 'array')", true, true, false,
       true},
      // The tail once more inside the schema: the index leaves it out, the
      // text test still passes it.
      {"damaged_tail_twice",
       "descriptor_json = json_set(descriptor_json, '$.inputSchema.properties', json('{\"x\":1,\"availability\":"
       "{\"status\":\"unavailable\",\"reason\":\"runtime_not_registered_after_restart\"},\"safety\":{}}'))",
       false, true, false, true},
      {"bracket_in_safety", "descriptor_json = json_set(descriptor_json, '$.safety.readOnly', json('[true]'))", false,
       false, true, false},
      {"spaced", "descriptor_json = replace(descriptor_json, ',\"', ', \"')", false, true, false, false},
      {"available",
       "availability = 'available', "
       "descriptor_json = json_set(descriptor_json, '$.availability', json('{\"status\":\"available\"}')), "
       "node_json = json_set(node_json, '$.availability', json('{\"status\":\"available\"}'))",
       false, true, false, false},
  };
  open_run();
  ASSERT_TRUE(attach());
  for (const auto& c : cases) add(snapshot_tool(c.id));
  open_run();
  ASSERT_EQ(*attach(), std::size(cases));
  for (const auto& c : cases)
    if (!c.edit.empty())
      exec("UPDATE tool_capability_snapshots SET " + std::string(c.edit) + " WHERE capability_id = ?", {c.id});

  const auto warned = [](const orvane::testing::LogCapture& logs, const std::string& id) {
    for (const auto& e : logs.events())
      if (e.message.starts_with("跳过") && e.has("capability_id") && e.text("capability_id") == id) return true;
    return false;
  };
  open_run();
  auto marked = run(load_current_tool_capabilities(*engine_));
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->size(), std::size(cases));
  auto at_start = storage::testing::record_logs();
  const auto restored = attach();
  auto at_first_use = storage::testing::record_logs();
  auto nodes = run(registry_->list_capability_nodes());
  ASSERT_TRUE(restored);
  ASSERT_TRUE(nodes);
  std::size_t expected_restored = 0;
  for (const auto& c : cases) {
    const auto it = std::find_if(marked->begin(), marked->end(), [&](const auto& m) { return m.capability_id == c.id; });
    ASSERT_NE(it, marked->end()) << c.id;
    EXPECT_EQ(it->not_registered, c.marked) << c.id;
    EXPECT_EQ(warned(*at_start, c.id), c.warned_at_start) << c.id;
    EXPECT_EQ(warned(*at_first_use, c.id), c.warned_at_first_use) << c.id;
    const bool listed =
        std::any_of(nodes->begin(), nodes->end(), [&](const auto& n) { return n.capability_id == c.id; });
    EXPECT_EQ(listed, c.restored && !c.warned_at_first_use) << c.id;
    expected_restored += c.restored ? 1 : 0;
  }
  EXPECT_EQ(*restored, expected_restored);
  for (const auto& row : rows()) EXPECT_TRUE(row.ends_with("|unavailable|1")) << row;  // "available" written again
}

TEST_F(CapabilitySnapshotTest, TheUpsertRefusesPairsThatDoNotBelongTogether) {
  open_run();
  ToolCapabilityDescriptorV1 d;
  d.capability_id = "cap";
  d.runtime_tool_id = "t";
  d.capability_version = "1";
  d.runtime.kind = "builtin";
  d.input_schema = Json::parse(R"({"type":"object"})");
  d.schema_hash = canonical_schema_hash(d.input_schema, std::nullopt);
  const auto node = compile_executable_node(d);

  struct Case {
    std::function<void(ToolCapabilityDescriptorV1&, ExecutableToolNodeV1&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {[](auto& d, auto&) { d.capability_version = "2"; }, "capability descriptor/node identity mismatch"},
      {[](auto& d, auto& n) { d.schema_hash = n.schema_hash = std::string(64, 'a'); }, "capability schema hash mismatch"},
      {[](auto&, auto& n) { n.title = "other"; }, "capability node is not the generated descriptor projection"},
      {[](auto&, auto&) {}, ""},
  };
  for (const auto& c : cases) {
    auto descriptor = d;
    auto changed = node;
    c.change(descriptor, changed);
    auto result = run(upsert_tool_capability_snapshot(*engine_, descriptor, changed));
    EXPECT_EQ(result ? "" : result.error().detail(), c.error);
    if (!result) {
      EXPECT_EQ(result.error().kind(), OrvaneError::Kind::Validation);
    }
  }
  EXPECT_EQ(rows(), std::vector<std::string>{"cap|1|available|1"});
}

TEST_F(CapabilitySnapshotTest, TheStartUpPhaseAttachesAndKeepsTheRegistryOnFailure) {
  open_run();
  auto registry = create_tool_registry();
  run(restore_capability_catalog(registry, engine_));
  ASSERT_TRUE(run(registry->register_tool(snapshot_tool("t"))));
  EXPECT_EQ(rows(), std::vector<std::string>{"t|legacy-v1|available|1"});  // attached: registrations persist

  exec("DROP TABLE tool_capability_snapshots", {});
  auto unattached = create_tool_registry();
  ASSERT_TRUE(run(unattached->register_tool(snapshot_tool("u"))));
  run(restore_capability_catalog(unattached, engine_));
  EXPECT_TRUE(run(unattached->register_tool(snapshot_tool("v"))));  // no storage: kept in memory only
  EXPECT_TRUE(run(unattached->get("u")).value());
}

}  // namespace
}  // namespace orvane::tools::registry
