// Migration "056": an index of the current capability snapshots whose
// descriptor says "not registered after a restart", so a start finds the rows
// it may keep unread from the index alone, without paging in their texts.
// The condition is the writer's text test (row_has_availability of the
// capability snapshot store) in SQL: the first `,"availability":{…},"safety":{`
// is followed only by bracket-free safety members and the closing "}}". That
// occurrence is then the last one (the pattern holds a "{"), so every indexed
// row passes the test; a row that passes it with the pattern twice in its text
// is left out, and read.
#include <array>
#include <string>

#include "storage/migrations.hpp"
#include "storage/migrations/migration.hpp"

namespace orvane::storage::migrations {

namespace {

constexpr std::string_view kNotRegisteredTail =
    R"(,"availability":{"status":"unavailable","reason":"runtime_not_registered_after_restart"},"safety":{)";

}  // namespace

std::string_view not_registered_snapshot_condition() {
  static const std::string condition = [] {
    const std::string at = "instr(descriptor_json, '" + std::string(kNotRegisteredTail) + "')";
    const std::string rest = "substr(descriptor_json, " + at + " + " + std::to_string(kNotRegisteredTail.size()) + ")";
    return "is_current = 1 AND " + at + " > 0 AND " + rest + " GLOB '*}}' AND NOT " + rest + " GLOB '*[][{}]??*'";
  }();
  return condition;
}

std::span<const Migration> migrations_056_to_056() {
  static const std::string script =
      "CREATE INDEX IF NOT EXISTS idx_tool_capability_snapshots_not_registered\n"
      "ON tool_capability_snapshots(capability_id) WHERE " +
      std::string(not_registered_snapshot_condition()) + ";\n";
  static const std::array<Migration, 1> list{{{"056", script}}};
  return list;
}

}  // namespace orvane::storage::migrations
