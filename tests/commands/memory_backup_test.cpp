// Backups and Hermes files through the real dispatcher: real backup files,
// Hermes folders and skill folders on disk, a real database, and the memory
// core's skill resolver filled the way start-up fills it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/memory_command_support.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/skill_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using orvane::skills::testing::read_file;
using orvane::skills::testing::skill_text;
using orvane::skills::testing::write_file;
namespace procedural = orvane::skills::procedural;

// Runs the backup, restore, Hermes export and Hermes import commands and compares their answers
// with the files on disk and the rows in the database. A test seeds rows by plain SQL or writes
// input files, calls a command, then reads the result back through files, queries and the audit
// log. Data lives below the fixture's temporary folder, with skills under data and most Hermes
// folders under out. The core has no skill resolver until a test calls fill_resolver, and that
// decides whether skills take part. Texts a profile already holds are skipped on the way in, so
// tests switch to a new profile to see them arrive again.
class MemoryBackupCommandsTest : public orvane::testing::MemoryCommandTest {
 protected:
  void SetUp() override {
    MemoryCommandTest::SetUp();
    // The base set-up comes first. The shell then points at the same data folder that
    // fill_resolver and skills_of use, so commands and helpers agree on where files live.
    harness.shell.data_dir = data();
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path out() const { return dir.path() / "out"; }
  // Call this before the command that should see skills. Without it a backup carries the empty
  // skill bundle and a Hermes export reports zero skills and makes no skills folder.
  void fill_resolver() {
    auto resolver = std::make_shared<const procedural::ProfileScopedSkillResolver>(
        procedural::ProfileScopedSkillResolver{{}, data(), engine->pool()});
    run(core->set_skill_review_resolver(resolver));
  }
  // Builds the context from the same data folder the resolver gets and the same account that
  // entry() writes, so a test can plant skill files where the commands read them and look for
  // restored ones where the commands put them.
  procedural::SkillToolContext skills_of(const std::string& profile) {
    return procedural::profile_skill_context({}, data(), "__local__", profile);
  }

  // Tests set only the fields that matter to them with designated initializers, which must follow
  // the order of declaration here: moving a field breaks the calls that name it.
  struct Entry {
    std::string id;
    std::string content;
    std::string status = "active";
    std::string kind = "user";
    std::string profile = "default";
    std::string updated_at = "2026-01-01 00:00:00";
  };
  // Writes the row directly, so states such as deleted or archived need no chain of commands. The
  // hash comes from the core's own function. The values are pasted between single quotes, so they
  // must not contain one.
  void entry(const Entry& e) {
    sql("INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash, updated_at,"
        " confidence, surface, project_id, workspace_id, source_session_id, source_message_id, approved_at)"
        " VALUES ('" + e.id + "', '__local__', '" + e.profile + "', '" + e.kind + "', '" + e.status + "', '" +
        e.content + "', '" + orvane::memory::content_hash(e.content) + "', '" + e.updated_at +
        "', 42, 'im', 'proj', 'ws', 'sess', 'msg', '2026-01-01 00:00:00')");
  }
  // Makes a new profile active.
  std::string switch_to_new_profile(const std::string& name) {
    // The create answer supplies the id the switch needs. Backup, restore and Hermes calls name no
    // profile, so after this they act on the new one.
    auto created = ok("memory_v2_create_profile", {{"name", name}});
    ok("memory_v2_switch_profile", {{"profileId", created["id"]}});
    return created["id"];
  }
  std::vector<std::string> contents(const std::string& profile) {
    return column("SELECT content FROM memory_v2_entries WHERE profile_id = '" + profile + "' ORDER BY content");
  }
  json backup_file(const fs::path& path) { return json::parse(read_file(path)); }
  void write_backup(const fs::path& path, const json& backup) { write_file(path, backup.dump(2)); }
  std::string count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
};

TEST_F(MemoryBackupCommandsTest, BackupFileHoldsEveryEntryInItsLayout) {
  // The recursion stops once i reaches 1001, which gives the rows fact 1 to fact 1001. The hashes
  // h1 to h1001 are mere distinct markers, not real content hashes.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
      " INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash)"
      " SELECT 'e' || i, '__local__', 'default', 'memory', 'active', 'fact ' || i, 'h' || i FROM n");
  entry({.id = "gone", .content = "deleted one", .status = "deleted"});
  sql("INSERT INTO memory_v2_tombstones (id, profile_id, account_id, content_hash, revision, deleted_at)"
      " VALUES ('t1', 'default', '__local__', 'abc', 3, '2026-01-01 00:00:00')");
  const fs::path path = dir.path() / "backup.json";
  // The target exists beforehand, so the command has to replace it: the text read back must begin
  // with the new object.
  write_file(path, "old content that is longer than nothing");
  ASSERT_TRUE(call("memory_v2_create_backup", {{"path", path.string()}}).ok);

  const std::string text = read_file(path);
  // Checked on the raw text because parsing would lose the two-space indentation.
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 1,\n  \"profileId\": \"default\",\n  \"settings\": {")) << text.substr(0, 80);
  // The ordered type keeps keys as they stand in the file. Plain json would sort them, and the
  // layout check below could not see their order.
  auto file = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "profileId", "settings", "entries", "journey",
                                            "tombstones", "skills", "createdAt"}));
  // 1001 generated rows plus the deleted one: deleted entries are part of a backup.
  EXPECT_EQ(file["entries"].size(), 1002u);
  EXPECT_EQ(file["tombstones"].dump(),
            R"([{"id":"t1","contentHash":"abc","revision":3,"deletedAt":"2026-01-01 00:00:00"}])");
  EXPECT_EQ(file["skills"].dump(),
            R"({"formatVersion":1,"activeSkills":[],"candidates":[],"auditEvents":[],"tombstones":[]})")
      << "no resolver: the empty bundle";
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.backup_created'"),
            R"({"profileId":"default"})");
  for (const auto& item : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(item.path().filename().string().ends_with(".tmp")) << "no temporary file is left";

  // Every one of them comes back into another profile, in batches.
  const std::string fresh = switch_to_new_profile("Fresh");
  // The file's one tombstone has the hash abc, which matches no entry's text, so it holds nothing
  // back and the answer is again 1001 + 1 = 1002. Restoring into the default profile would have
  // found the texts already there.
  auto restored = call("memory_v2_restore_backup", {{"path", path.string()}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(page_json(restored), 1002);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries WHERE profile_id = '" + fresh + "'"), "1002");
  EXPECT_EQ(page_json(call("memory_v2_restore_backup", {{"path", path.string()}})), 0) << "the second time";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries WHERE profile_id = '" + fresh + "'"), "1002");
  // A backup does not create missing parent folders, unlike the Hermes export, which does.
  refused("memory_v2_create_backup", {{"path", (dir.path() / "missing" / "b.json").string()}},
          "memory.backup.create");
}

TEST_F(MemoryBackupCommandsTest, RestoreMergesPendingCopiesAndSkipsKnownTexts) {
  // This row is of kind user while b2 below brings the same text as kind memory. It is still
  // skipped, so a text counts as known whatever its kind.
  entry({.id = "stored-user", .content = "same as user"});
  // A deleted row still counts as known, so a restore does not bring its text back.
  entry({.id = "stored-deleted", .content = "was deleted", .status = "deleted", .kind = "memory"});
  // A purged text has no entry row left. Only the hash in this tombstone can stop b4.
  sql("INSERT INTO memory_v2_tombstones (id, profile_id, account_id, content_hash, revision)"
      " VALUES ('t-scope', 'default', '__local__', '" + orvane::memory::content_hash("purged here") + "', 2)");
  // Several values here must not survive the restore: the profile, the active status, the
  // provenance, revision 9 and the approval time. Confidence, surface and the project, workspace
  // and source ids must. The unknown key is there to be ignored.
  auto backup_entry = [](std::string id, std::string content, std::string kind = "memory") {
    return json{{"id", id},        {"profileId", "elsewhere"}, {"surface", "im"},          {"projectId", "proj"},
                {"workspaceId", "ws"}, {"kind", kind},         {"status", "active"},       {"content", content},
                {"confidence", 42},  {"provenance", "manual"}, {"sourceSessionId", "sess"}, {"sourceMessageId", "msg"},
                {"revision", 9},     {"scanStatus", "clean"},  {"scanReasons", json::array()},
                {"approvedAt", "2026-01-01 00:00:00"}, {"createdAt", "2026-01-01 00:00:00"},
                {"updatedAt", "2026-01-01 00:00:00"}, {"unknownKey", 1}};
  };
  // Starts from the command's own answer so that the settings object is complete. Reading settings
  // stores no row, which the zero count below relies on. 7 differs from the default of 10, so a
  // restored value can be told apart.
  json settings = ok("memory_v2_get_settings");
  settings["reviewTurnInterval"] = 7;
  // Of the seven entries two are stored, b1 and b7. b2 matches a stored text, b3 a deleted row, b4
  // the profile's tombstone, b5 the tombstone in this same file, and b6 repeats the text of b1.
  // The skills key is left out and the extra key is ignored.
  json backup = {{"formatVersion", 1},
                 {"profileId", "elsewhere"},
                 {"settings", settings},
                 {"entries", {backup_entry("b1", "a new fact"), backup_entry("b2", "same as user"),
                              backup_entry("b3", "was deleted"), backup_entry("b4", "purged here"),
                              backup_entry("b5", "purged in file"), backup_entry("b6", "a new fact", "user"),
                              backup_entry("b7", "user fact", "user")}},
                 {"journey", json::array()},
                 {"tombstones", {{{"id", "t-file"}, {"contentHash", orvane::memory::content_hash("purged in file")},
                                  {"revision", 4}, {"deletedAt", "2025-12-31 00:00:00"}}}},
                 {"createdAt", "2026-01-01 00:00:00"},
                 {"extra", true}};
  const fs::path path = dir.path() / "merge.json";

  json v2 = backup;
  v2["formatVersion"] = 2;
  write_backup(path, v2);
  refused("memory_v2_restore_backup", {{"path", path.string()}}, "memory.backup.restore");
  // The journey list is required even when empty, while tombstones and skills may be absent.
  json no_journey = backup;
  no_journey.erase("journey");
  write_backup(path, no_journey);
  refused("memory_v2_restore_backup", {{"path", path.string()}}, "memory.backup.restore");
  // Written as text because a json object cannot hold the same key twice.
  write_file(path, R"({"formatVersion": 1, "formatVersion": 1})");
  refused("memory_v2_restore_backup", {{"path", path.string()}}, "memory.backup.restore");
  // A file refused for its form changes nothing: the two seeded rows and the one seeded tombstone
  // remain, and no settings row appears.
  EXPECT_EQ(count("memory_v2_entries"), "2");
  EXPECT_EQ(count("memory_v2_tombstones"), "1");
  EXPECT_EQ(count("memory_v2_settings"), "0");

  write_backup(path, backup);
  auto restored = call("memory_v2_restore_backup", {{"path", path.string()}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(page_json(restored), 2);
  // The last column is 1 when the row did not keep its id from the file. COALESCE is needed
  // because joining a NULL approval time would turn the whole string into NULL. The filter leaves
  // out the two seeded rows.
  EXPECT_EQ(column("SELECT content || '|' || kind || '|' || status || '|' || provenance || '|' || revision || '|' ||"
                   " confidence || '|' || surface || '|' || project_id || '|' || workspace_id || '|' ||"
                   " source_session_id || '|' || source_message_id || '|' || COALESCE(approved_at, 'none') ||"
                   " '|' || (id NOT IN ('b1', 'b7')) FROM memory_v2_entries WHERE id NOT LIKE 'stored-%'"
                   " ORDER BY content"),
            (std::vector<std::string>{"a new fact|memory|pending|backup_restore|1|42|im|proj|ws|sess|msg|none|1",
                                      "user fact|user|pending|backup_restore|1|42|im|proj|ws|sess|msg|none|1"}));
  // The file's tombstone keeps its id and deletion time but moves into the active profile,
  // whatever profile the file names.
  EXPECT_EQ(column("SELECT id || ' ' || profile_id FROM memory_v2_tombstones ORDER BY id"),
            (std::vector<std::string>{"t-file default", "t-scope default"}));
  EXPECT_EQ(scalar("SELECT deleted_at FROM memory_v2_tombstones WHERE id = 't-file'"), "2025-12-31 00:00:00");
  EXPECT_EQ(scalar("SELECT review_turn_interval FROM memory_v2_settings"), "7");
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.backup_restored'"),
            R"({"count":2,"profileId":"default"})");

  // Again: nothing new, the settings written again.
  sql("UPDATE memory_v2_settings SET review_turn_interval = 3");
  EXPECT_EQ(page_json(call("memory_v2_restore_backup", {{"path", path.string()}})), 0);
  EXPECT_EQ(count("memory_v2_entries"), "4");
  EXPECT_EQ(scalar("SELECT review_turn_interval FROM memory_v2_settings"), "7");

  // Without tombstones and skills the file still restores.
  json bare = backup;
  bare.erase("tombstones");
  // One unknown text, so the four rows become five.
  bare["entries"] = json::array({backup_entry("b9", "from a bare file")});
  write_backup(path, bare);
  EXPECT_EQ(page_json(call("memory_v2_restore_backup", {{"path", path.string()}})), 1);
  EXPECT_EQ(count("memory_v2_entries"), "5");

  // Out-of-range settings fail after the entries were stored.
  backup["settings"]["reviewTurnInterval"] = 0;
  backup["entries"].push_back(backup_entry("b8", "stored before the settings fail"));
  write_backup(path, backup);
  refused("memory_v2_restore_backup", {{"path", path.string()}}, "memory.backup.restore");
  // 5 + 1: b8 stays although the call was refused, so storing entries is not undone by the
  // settings failure. The settings keep the 7 of the last good restore.
  EXPECT_EQ(count("memory_v2_entries"), "6");
  EXPECT_EQ(scalar("SELECT review_turn_interval FROM memory_v2_settings"), "7");
}

TEST_F(MemoryBackupCommandsTest, SkillsOfAProfileTravelInTheBackup) {
  fill_resolver();
  ok("memory_v2_list_profiles");
  auto source = skills_of("default");
  // A skill file in the managed folder makes this an active skill, while the proposal below yields
  // a candidate, so the backup has one of each.
  write_file(source.managed_skills_dir / "notes" / "SKILL.md", skill_text("notes"));
  procedural::SkillManageRequest proposal;
  proposal.skill = "drafted";
  proposal.idempotency_key = "key-1";
  proposal.reason = "test";
  auto candidate = procedural::propose_skill_change(source, proposal);
  // Must stop the test on failure, since the candidate is dereferenced at the end for its id.
  ASSERT_TRUE(candidate) << candidate.error();
  entry({.id = "e1", .content = "one fact"});

  const fs::path path = dir.path() / "skills.json";
  ASSERT_TRUE(call("memory_v2_create_backup", {{"path", path.string()}}).ok);
  auto file = backup_file(path);
  // Checked before the restore, so that a wrong total below can be traced to the writing or the
  // reading side.
  ASSERT_EQ(file["skills"]["activeSkills"].size(), 1u);
  ASSERT_EQ(file["skills"]["candidates"].size(), 1u);

  const std::string fresh = switch_to_new_profile("Fresh");
  auto target = skills_of(fresh);
  // The answer adds skills to entries: one fact, one active skill and one candidate make 3.
  EXPECT_EQ(page_json(call("memory_v2_restore_backup", {{"path", path.string()}})), 1 + 2);
  EXPECT_EQ(read_file(target.managed_skills_dir / "notes" / "SKILL.md"), skill_text("notes"));
  // The test wrote only SKILL.md, so this companion file in the new profile comes from the
  // restore.
  EXPECT_TRUE(fs::exists(target.managed_skills_dir / "notes" / ".orvane-skill.json"));
  // The candidate keeps its id in the new profile.
  EXPECT_TRUE(fs::exists(target.review_dir / "candidates" / (candidate->id + ".json")));
}

TEST_F(MemoryBackupCommandsTest, HermesExportWritesTheActiveEntriesAndTheSkills) {
  // Same kind, five seconds apart: the export lists the latest update first, so second comes
  // before first.
  entry({.id = "u1", .content = "first", .updated_at = "2026-01-01 00:00:00"});
  entry({.id = "u2", .content = "second", .updated_at = "2026-01-01 00:00:05"});
  entry({.id = "m1", .content = "a memory", .kind = "memory"});
  // Pending and archived entries stay out of the files. That leaves two user entries and one
  // memory, the count of 3 in the audit row.
  entry({.id = "p1", .content = "pending one", .status = "pending"});
  entry({.id = "a1", .content = "archived one", .status = "archived"});
  // Neither out nor nested exists yet, so the export has to create both.
  const fs::path target = out() / "nested";
  auto bundle = ok("memory_v2_export_hermes", {{"path", target.string()}});
  EXPECT_EQ(read_file(target / "USER.md"), "- second\n- first");
  EXPECT_EQ(read_file(target / "MEMORY.md"), "- a memory");
  EXPECT_EQ(bundle["userMd"], "- second\n- first");
  EXPECT_EQ(bundle["skillsCount"], 0);
  EXPECT_EQ(bundle["formatVersion"], 1);
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.exported'"),
            R"({"count":3,"profileId":"default"})");
  EXPECT_FALSE(fs::exists(target / "skills")) << "no skill context, no skills folder";

  // Filled only now, after the export without skills has been checked. The second export gets its
  // own folder.
  fill_resolver();
  write_file(skills_of("default").managed_skills_dir / "notes" / "SKILL.md", skill_text("notes"));
  const fs::path with_skills = out() / "with-skills";
  bundle = ok("memory_v2_export_hermes", {{"path", with_skills.string()}});
  EXPECT_EQ(bundle["skillsCount"], 1);
  EXPECT_EQ(read_file(with_skills / "skills" / "notes" / "SKILL.md"), skill_text("notes"));
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.hermes_files_exported'"
                   " ORDER BY rowid DESC LIMIT 1"),
            R"({"profileId":"default","skillsCount":1})");

  // A folder that already holds "skills" is refused before either file is touched.
  write_file(with_skills / "USER.md", "kept");
  refused("memory_v2_export_hermes", {{"path", with_skills.string()}}, "memory.hermes.export");
  EXPECT_EQ(read_file(with_skills / "USER.md"), "kept");
}

// Backups and Hermes files hold the user's memories: they are the user's
// alone whatever the file-mode mask, and written whole through a temporary
// sibling that does not stay behind.
TEST_F(MemoryBackupCommandsTest, BackupAndHermesFilesArePrivateWhateverTheMask) {
  entry({.id = "u1", .content = "first"});
  const fs::path backup = dir.path() / "backup.json";
  const fs::path hermes = out() / "fresh" / "hermes";
  // With a mask of 0 the system strips no permission bits, so the modes seen below are those the
  // commands asked for. The mask belongs to the whole process, so the results are kept in
  // variables and it is put back before any assertion can leave the test.
  const mode_t mask = ::umask(0);
  const bool backed_up = call("memory_v2_create_backup", {{"path", backup.string()}}).ok;
  const bool exported = call("memory_v2_export_hermes", {{"path", hermes.string()}}).ok;
  ::umask(mask);
  ASSERT_TRUE(backed_up && exported);
  // Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
  // fails both comparisons.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const auto& file : {backup, hermes / "USER.md", hermes / "MEMORY.md"}) EXPECT_EQ(mode(file), 0600u) << file;
  // None of the three folders existed before, so the private mode must hold for each level the
  // export creates, not just the last.
  for (const auto& folder : {out(), out() / "fresh", hermes}) EXPECT_EQ(mode(folder), 0700u) << folder;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(MemoryBackupCommandsTest, HermesImportMakesPendingEntriesOfNewLines) {
  const fs::path from = out() / "from";
  // A leading dash and space is removed, also after indentation, and a line without one is taken
  // as it is. The blank line is skipped. A lone dash has no space after it, so it stays as text:
  // a, b, c and -.
  write_file(from / "USER.md", "- a\n  - b\nc\n\n-\n");
  // Empty but present: the import refuses a folder that lacks one of the two files, as the end of
  // this test shows.
  write_file(from / "MEMORY.md", "");
  auto created = ok("memory_v2_import_hermes", {{"path", from.string()}});
  ASSERT_EQ(created.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& e : created) {
    texts.push_back(e["content"]);
    EXPECT_EQ(e["kind"], "user");
    EXPECT_EQ(e["status"], "pending");
    EXPECT_EQ(e["confidence"], 100);
    EXPECT_EQ(e["surface"], "desktop");
    EXPECT_EQ(e["provenance"], "hermes_import");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "-"}));
  EXPECT_EQ(ok("memory_v2_import_hermes", {{"path", from.string()}}), json::array()) << "nothing new";

  const std::string fresh = switch_to_new_profile("Fresh");
  // The same lines with Windows line ends must give the same four texts, with no carriage return
  // kept. The new profile is needed because the default one already knows them.
  write_file(from / "USER.md", "- a\r\n  - b\r\nc\r\n\r\n-\r\n");
  EXPECT_EQ(ok("memory_v2_import_hermes", {{"path", from.string()}}).size(), 4u);
  EXPECT_EQ(contents(fresh), (std::vector<std::string>{"-", "a", "b", "c"}));

  // More than one batch of lines, repeats within the files once.
  std::string user, memory;
  for (int i = 0; i < 120; ++i) user += "- fact " + std::to_string(i) + "\n";
  // i % 20 gives 20 different notes over 30 lines, so 120 facts + 20 notes = 140 created entries.
  for (int i = 0; i < 30; ++i) memory += "- note " + std::to_string(i % 20) + "\n";
  write_file(from / "USER.md", user);
  write_file(from / "MEMORY.md", memory);
  EXPECT_EQ(ok("memory_v2_import_hermes", {{"path", from.string()}}).size(), 140u);

  const fs::path half = out() / "half";
  write_file(half / "USER.md", "- lonely");
  // Both files must be readable before anything is stored: with MEMORY.md missing, the line from
  // USER.md must not become an entry.
  const std::string before = count("memory_v2_entries");
  refused("memory_v2_import_hermes", {{"path", half.string()}}, "memory.hermes.import");
  EXPECT_EQ(count("memory_v2_entries"), before);
}

}  // namespace
