/*
 * Fixes the stored form of candidates and audit events: the JSON layout on disk, which deviations
 * the reader accepts, the order of a listing, and the rule that an event is written once. Tests
 * start from a filled-in sample, store it with the writer or put altered text at the path
 * belonging to its id, and read it back. The reader is looser than the writer: it takes missing
 * optional members and unknown ones, which the writer does not produce.
 */
#include <gtest/gtest.h>

#include "skills/skill_test_support.hpp"
#include "skills/procedural/candidates.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/records.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each call draws a new id, so two samples can be stored side by side. The rollback point contains
// the id and must be set after it. The status and the decision time keep their defaults, which
// stand for a pending, undecided candidate.
SkillCandidate sample() {
  SkillCandidate c;
  c.id = util::new_uuid_v4();
  c.idempotency_key = "k";
  c.operation = SkillCandidateOperation::WriteFile;
  c.skill_folder = "s";
  c.skill_name = "技能";
  c.origin = SkillOrigin::UserCreated;
  c.base_revision = "b";
  c.proposed_revision = "p";
  c.changes = {{"SKILL.md", "old", "new", "d"}};
  c.diff = "d";
  c.source = {"agent", "session", std::nullopt, "why"};
  c.validation_evidence = {{"skill_md_present", true, "x"}};
  c.rollback_point = "skill://rollback/" + c.id;
  c.rollback_files = {{"SKILL.md", "old"}};
  c.created_at_ms = 42;
  return c;
}

class RecordsTest : public testing::SkillDirs {};

TEST_F(RecordsTest, CandidateFileLayout) {
  SkillCandidate c = sample();
  ASSERT_OK(persist_candidate(review(), c));
  std::string text = read_file(candidate_path(review(), c.id));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"skillName\": \"技能\""), std::string::npos);
  // An unset optional is written as null and not dropped, so the full member list below holds for
  // undecided candidates too.
  EXPECT_NE(text.find("\"decidedAtMs\": null"), std::string::npos);
  EXPECT_NE(text.find("\n  \"source\": {\n    \"actor\": \"agent\","), std::string::npos);
  const std::vector<std::string> order = {"id", "idempotencyKey", "status", "operation", "skillFolder", "skillName",
                                          "origin", "baseRevision", "proposedRevision", "changes", "diff", "source",
                                          "validationEvidence", "rollbackPoint", "rollbackFiles", "createdAtMs",
                                          "decidedAtMs"};
  std::vector<std::string> members;
  // ordered_json keeps the order found in the file; plain json would sort the keys and hide a
  // change of order.
  auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : parsed.items()) members.push_back(key);
  EXPECT_EQ(members, order);

  auto loaded = load_candidate(review(), c.id);
  ASSERT_OK(loaded);
  EXPECT_EQ(to_json(*loaded), to_json(c));
}

TEST_F(RecordsTest, ReaderRules) {
  SkillCandidate c = sample();
  nlohmann::ordered_json good = to_json(c);
  // Changes or adds one member of a valid candidate, so that each refusal has a single cause.
  auto with = [&](const std::string& member, nlohmann::ordered_json value) {
    nlohmann::ordered_json changed = good;
    changed[member] = std::move(value);
    return changed.dump(2);
  };
  // Overwrites the same file each time, since the loader finds it by id.
  auto parses = [&](const std::string& text) {
    write_file(candidate_path(review(), c.id), text);
    return load_candidate(review(), c.id);
  };
  // The status may be the plain string or an object with the variant as its key and null as its
  // value.
  auto pending_object = parses(with("status", {{"pending", nullptr}}));
  ASSERT_OK(pending_object);
  EXPECT_EQ(pending_object->status, SkillCandidateStatus::Pending);
  auto unknown = parses(with("extra", 1));
  ASSERT_OK(unknown);

  // Optional members may be absent altogether, which reads the same as null.
  nlohmann::ordered_json without = good;
  without.erase("decidedAtMs");
  without.erase("baseRevision");
  auto optional_missing = parses(without.dump());
  ASSERT_OK(optional_missing);
  EXPECT_FALSE(optional_missing->base_revision);

  std::string duplicate = good.dump();
  // Position 1 is just after the opening brace, so the text holds id twice. It has to be done on
  // the text, because the JSON builder replaces a key it already has.
  duplicate.insert(1, "\"id\": \"x\", ");
  struct Case {
    std::string text;
    std::string error;
  };
  nlohmann::ordered_json missing = good;
  missing.erase("diff");
  // Variant names are case-sensitive. 1.5 is the wrong type for a time, while 18446744073709551615
  // is an integer but above the signed 64-bit range, so it fails as a value.
  const std::vector<Case> cases = {
      {with("status", "Pending"), "unknown variant `Pending`"},
      {duplicate, "duplicate field `id`"},
      {missing.dump(), "missing field `diff`"},
      {with("createdAtMs", 1.5), "invalid type"},
      {with("createdAtMs", 18446744073709551615u), "invalid value"},
  };
  for (const auto& k : cases) {
    auto read = parses(k.text);
    ASSERT_FALSE(read) << k.text;
    // Only the start of the message is fixed; detail may follow it.
    EXPECT_TRUE(read.error().starts_with("解析 Skill 候选失败: " + k.error)) << read.error();
  }
}

TEST_F(RecordsTest, CandidateIdsAreCheckedBeforeAnyFile) {
  // Both ids are refused for their form, the second though it looks like a path. The well-formed
  // id below gets as far as reading and fails there with a different message.
  EXPECT_EQ(load_candidate(review(), "abc"), failure("Skill candidate ID 无效。"));
  EXPECT_EQ(load_candidate(review(), "../candidates/x"), failure("Skill candidate ID 无效。"));
  auto missing = load_candidate(review(), util::new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取 Skill 候选失败: "));
}

TEST_F(RecordsTest, ListingReadsOnlyJsonFilesOldestFirst) {
  SkillCandidate newer = sample();
  newer.created_at_ms = 20;
  SkillCandidate older = sample();
  older.created_at_ms = 10;
  // The newer one is stored first, so the order in the result must come from created_at_ms and not
  // from the order of writing.
  ASSERT_OK(persist_candidate(review(), newer));
  ASSERT_OK(persist_candidate(review(), older));
  write_file(review() / "candidates" / "x.JSON", "not read");
  auto all = read_candidates(review());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, older.id);

  // A single unreadable .json file fails the whole listing instead of being skipped.
  write_file(review() / "candidates" / "broken.json", "{");
  auto broken = read_candidates(review());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("解析 Skill 候选失败: "));
}

TEST_F(RecordsTest, AuditEventsAreWrittenOnce) {
  SkillCandidate c = sample();
  ASSERT_OK(audit_candidate(review(), c, "proposal", "agent"));
  std::string first = read_file(audit_path(review(), c.id, "proposal"));
  // Status and actor now differ, yet the second call succeeds without touching the file. The event
  // read back still says agent and pending, as at the first call.
  c.status = SkillCandidateStatus::Approved;
  ASSERT_OK(audit_candidate(review(), c, "proposal", "user"));
  EXPECT_EQ(read_file(audit_path(review(), c.id, "proposal")), first);
  auto events = read_skill_audits(review());
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].actor, "agent");
  EXPECT_EQ((*events)[0].status, SkillCandidateStatus::Pending);
  EXPECT_EQ((*events)[0].source_session_id, "session");
}

}  // namespace
}  // namespace orvane::skills::procedural
