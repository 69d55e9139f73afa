// The skill commands through the real dispatcher, over a real database for
// the scope, real folders for the data, home and resource directories, and
// the fake GitHub for the official installer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/chat_test_support.hpp"
#include "commands/skills.hpp"
#include "fakes/fake_github.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/skill_test_support.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::ScopedEnv;
using orvane::skills::testing::read_file;
using orvane::skills::testing::skill_text;
using orvane::skills::testing::write_file;
namespace procedural = orvane::skills::procedural;
namespace tar = orvane::platform_node_runtime::testing;

// This is the text skill_create_template puts after the front matter. The first test compares it
// byte for byte and also pins its length at 225, so a change to the template has to be made here
// and in that number as well.
constexpr const char* kTemplateBody =
    "## When to Use\nUse this skill when the user explicitly asks for this workflow.\n\n## Instructions\n"
    "- Clarify the input and desired output.\n- Follow the repository or workspace conventions.\n"
    "- Produce concise, verifiable results.\n";

// The harness, the event record and the temporary folder come from ChatTest. Every path helper
// below hangs off that one folder, so a test can write files straight to disk and then ask a
// command what it sees.
class SkillCommandsTest : public orvane::testing::ChatTest {
 protected:
  // The base set-up runs first, and the data folder is handed to the shell before any command is
  // called. Only the home and resource folders are created here. The skill folders under data
  // appear when a test or a command writes into them.
  void SetUp() override {
    ChatTest::SetUp();
    harness.shell.data_dir = data();
    fs::create_directories(home());
    fs::create_directories(resources());
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path resources() const { return dir.path() / "res"; }
  // Imports and official installs land here, directly under the data folder, whereas skills
  // created from a template go to managed().
  fs::path installed() const { return data() / "skills"; }
  // The path is built from two hashes, first of the scope "__local__" and then of the profile
  // "default". It has to match the folder the commands work out for themselves, and another
  // profile name gives another folder.
  fs::path managed() const {
    return data() / "memory-profiles" / orvane::skills::scope_hash("__local__") / orvane::skills::scope_hash("default") /
           "skills";
  }
  // Opens the review state directly, beside the dispatcher, so a test can prepare candidates that
  // the commands then act on. If opening fails, the test is marked failed and goes on with an
  // empty context instead of reading a value that is not there.
  procedural::SkillToolContext scope(const std::string& profile = "default") {
    auto context = orvane::skills::scoped_skill_tool_context(harness.shell, "__local__", profile);
    // The message after the check is evaluated only when the check fails, so error() is not called
    // on a context that opened.
    EXPECT_TRUE(context) << context.error();
    return context.value_or(procedural::SkillToolContext{});
  }

  // A rejected command marks the test failed but does not stop it, and the message carries the
  // answer so the cause can be read from the log.
  json ok(const std::string& command, json args = json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return page_json(answer);
  }
  // The command rejected with a plain text.
  std::string text_error(const std::string& command, json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_TRUE(answer.value.is_string()) << answer.value.dump();
    // An answer that is not text comes back as an empty string, so the caller's comparison fails
    // cleanly instead of get() throwing.
    return answer.value.is_string() ? answer.value.get<std::string>() : "";
  }
  // The counterpart of text_error for commands that reject with a coded fault. The answer is
  // checked for the code only. Which operation failed is read from the last recorded fault event,
  // so this must run before another command records a new one.
  void refused(const std::string& command, json args, const std::string& operation) {
    auto answer = call(command, std::move(args));
    EXPECT_EQ(fault_code(answer), "OVX-CORE-9001") << command;
    EXPECT_EQ(events->last_fault()["operation"], operation);
    EXPECT_EQ(events->last_fault()["source_kind"], "other");
  }

  procedural::SkillCandidate propose(const procedural::SkillToolContext& context, const std::string& skill) {
    procedural::SkillManageRequest r;
    r.operation = procedural::SkillCandidateOperation::Create;
    r.skill = skill;
    r.content = skill_text(skill);
    // The key joins the skill name with the name of the folder that holds the review folder, so
    // proposals for different skills in one scope do not share a key.
    r.idempotency_key = "key-" + skill + "-" + context.review_dir.parent_path().filename().string();
    r.reason = "test";
    auto candidate = procedural::propose_skill_change(context, r);
    EXPECT_TRUE(candidate) << candidate.error();
    return candidate.value_or(procedural::SkillCandidate{});
  }

  // Keeps the order of the list, so comparing the result with a vector checks the order of the
  // rows as well as their content.
  static std::vector<std::string> names(const json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item[key].get<std::string>());
    return out;
  }
  // Used to show that no half-finished work folder stays behind after a command has ended.
  static std::vector<std::string> hidden_entries(const fs::path& root, std::string_view prefix) {
    std::vector<std::string> out;
    // With an error code the iterator of a missing folder is simply at its end and nothing is
    // thrown. A test may therefore ask about installed() even when no install ever created it, and
    // gets an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }

  // Both variables are set while the fixture is being constructed, before SetUp and before any
  // command runs. This works because the temporary folder belongs to the base class, which is
  // complete before these members are built.
  ScopedEnv home_env{"HOME", home().string()};
  ScopedEnv resource_env{"ORVANE_RESOURCE_DIR", resources().string()};
};

// The steps share one managed folder and build on each other: the clash on "DEMO" needs the "Demo"
// made first, and the listing near the end sees all skills created so far.
TEST_F(SkillCommandsTest, CreationWritesTheSkillFileItsSidecarAndRefusesBadNames) {
  EXPECT_EQ(ok("skill_create_template", {{"name", "Demo"}}), (json{{"name", "Demo"}, {"description", ""}}));
  // The folder name is lowered to "demo" while the front matter keeps the name as typed, in
  // quotes.
  EXPECT_EQ(read_file(managed() / "demo" / "SKILL.md"),
            std::string("---\nname: \"Demo\"\ndescription: \"\"\n---\n") + kTemplateBody);
  EXPECT_EQ(std::string(kTemplateBody).size(), 225u);
  auto sidecar = json::parse(read_file(managed() / "demo" / ".orvane-skill.json"));
  EXPECT_EQ(sidecar["origin"], "user_created");

  struct Case {
    json name;
    std::string error;
  };
  // "DEMO" clashes with "Demo" because both lead to the folder "demo", and the message repeats the
  // name as typed. Blanks alone count as empty, 81 characters are one over the limit, and the bell
  // character is refused as a control character.
  const Case cases[] = {
      {"DEMO", "技能已存在：DEMO"},
      {"   ", "技能名称不能为空。"},
      {std::string(81, 'n'), "技能名称不能超过 80 个字符。"},
      {"a\u0007b", "技能名称不能包含控制字符。"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error("skill_create_template", {{"name", c.name}}), c.error) << c.name;
  // Exactly 80 characters still pass, which together with the 81 above fixes the limit from both
  // sides.
  EXPECT_TRUE(ok("skill_create_template", {{"name", std::string(80, 'n')}}).is_object());

  // A long description is shortened rather than refused: 300 characters go in and the first 240
  // come back.
  auto cut = ok("skill_create_template", {{"name", "long one"}, {"description", std::string(300, 'd')}});
  EXPECT_EQ(cut["description"], std::string(240, 'd'));
  // A null description is accepted like a missing one. Chinese characters are kept in the folder
  // name.
  ok("skill_create_template", {{"name", "数据分析"}, {"description", nullptr}});
  // Nothing in "!!!" can be used in a folder name, so the folder falls back to "skill" while the
  // skill keeps its own name.
  ok("skill_create_template", {{"name", "!!!"}});
  EXPECT_TRUE(fs::is_regular_file(managed() / "数据分析" / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(managed() / "skill" / "SKILL.md"));
  // Tabs and line breaks are accepted here, unlike the bell character. Each run of white space
  // becomes one dash in the folder name, which gives "tab-and-break-run" as checked below.
  ok("skill_create_template", {{"name", "tab\tand\nbreak  run"}});
  // The list is sorted by name, and "!" comes before digits, letters and Chinese characters.
  EXPECT_EQ(ok("skill_list")[0]["name"], "!!!");

  // The instructions lose their outer blanks, so "  Step 1  " is written as "Step 1", and the
  // description appears twice in the file: in the front matter and in the sentence on when to use
  // the skill.
  EXPECT_EQ(ok("skill_generate_from_description",
                {{"name", "Report"}, {"description", "weekly reports"}, {"instructions", "  Step 1  "}}),
            (json{{"name", "Report"}, {"description", "weekly reports"}}));
  EXPECT_EQ(read_file(managed() / "report" / "SKILL.md"),
            "---\nname: \"Report\"\ndescription: \"weekly reports\"\n---\n## When to Use\n"
            "Use this skill when the user asks for: weekly reports\n\n## Instructions\nStep 1\n");
  EXPECT_TRUE(fs::is_directory(managed() / "tab-and-break-run"));
  // Instructions are required, so leaving them out is an error and no default text is filled in.
  EXPECT_FALSE(call("skill_generate_from_description", {{"name", "x"}, {"description", "y"}}).ok);
}

// Four files in four roots give three rows. Both "pdf" skills share a name, and the row carries
// the description of the managed one. The rows come out by name, not by root.
TEST_F(SkillCommandsTest, ListingShowsEachNameOnceTheManagedSkillWinning) {
  write_file(installed() / "pdf" / "SKILL.md", skill_text("pdf", "installed"));
  write_file(managed() / "pdf" / "SKILL.md", skill_text("pdf", "managed"));
  write_file(home() / ".orvane" / "skills" / "notes" / "SKILL.md", skill_text("notes", "home"));
  write_file(resources() / "office-skills" / "docx" / "SKILL.md", skill_text("docx", "office"));
  EXPECT_EQ(ok("skill_list"), json::parse(R"([{"name":"docx","description":"office"},
      {"name":"notes","description":"home"},{"name":"pdf","description":"managed"}])"));
}

// A pipe named SKILL.md is no skill: it is passed over unread, so the
// listing answers and holds no thread of the blocking pool; a dozen
// listings leave the other file commands undelayed.
TEST_F(SkillCommandsTest, APipeWhereASkillFileShouldBeIsPassedOverUnread) {
  write_file(installed() / "pdf" / "SKILL.md", skill_text("pdf", "installed"));
  for (const auto& folder : {installed() / "piped", managed() / "piped", home() / ".orvane" / "skills" / "piped"}) {
    fs::create_directories(folder);
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does here. A
    // listing that opened the file would hang, so its type has to be looked at first.
    ASSERT_EQ(::mkfifo((folder / "SKILL.md").c_str(), 0600), 0);
  }
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(ok("skill_list"), json::parse(R"([{"name":"pdf","description":"installed"}])")) << "listing " << i;
  EXPECT_TRUE(call("skill_catalog_list").ok);
  // The import refuses the same folder: an entry called SKILL.md is not enough if it is a pipe.
  EXPECT_FALSE(call("skill_import_from_path", {{"sourcePath", (installed() / "piped").string()}}).ok);
}

TEST_F(SkillCommandsTest, ImportCopiesIntoAFreeFolderWithinTheLimits) {
  // The folder name and the skill name differ on purpose. The target folder follows the source
  // folder, "My Skill" to "my-skill", while the answer shows "Mine" from the front matter.
  fs::path source = dir.path() / "pick" / "My Skill";
  write_file(source / "SKILL.md", skill_text("Mine"));
  write_file(source / "references" / "a.md", "A");
  fs::create_symlink("/etc/hostname", source / "references" / "link.md");
  // Importing the same folder again does not overwrite the earlier copy. The next free number is
  // added, so three imports leave three folders side by side.
  for (const char* expected : {"my-skill", "my-skill-1", "my-skill-2"}) {
    EXPECT_EQ(ok("skill_import_from_path", {{"sourcePath", source.string()}}),
              (json{{"name", "Mine"}, {"description", "d"}}));
    EXPECT_EQ(read_file(installed() / expected / "references" / "a.md"), "A");
    // The status of the link itself is asked for, because a plain exists() would follow a copied
    // link and report on its target instead. Links in the source are left out of the copy.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed() / expected / "references" / "link.md")));
    EXPECT_EQ(json::parse(read_file(installed() / expected / ".orvane-skill.json"))["origin"], "external_installed");
  }

  write_file(data() / "SKILL.md", skill_text("data"));
  // The data folder contains the target folder data/skills, so importing it would copy a folder
  // into itself. It is refused even though it holds a valid SKILL.md.
  EXPECT_EQ(text_error("skill_import_from_path", {{"sourcePath", data().string()}}), "技能来源不能位于目标技能目录内。");
  EXPECT_EQ(text_error("skill_import_from_path", {{"sourcePath", (source / "SKILL.md").string()}}),
            "请选择包含 SKILL.md 的技能文件夹。");
  fs::path empty = dir.path() / "pick" / "empty";
  // Front matter followed only by blanks counts as an empty skill file.
  write_file(empty / "SKILL.md", "---\nname: x\n---\n   \n");
  // The message names the resolved path, so the expected text is built with canonical() in case
  // the temporary folder is reached through a link.
  EXPECT_EQ(text_error("skill_import_from_path", {{"sourcePath", empty.string()}}),
            "技能目录必须包含非空 SKILL.md：" + fs::canonical(empty).string());

  fs::path big = dir.path() / "pick" / "big";
  write_file(big / "SKILL.md", skill_text("big"));
  // SKILL.md and the files 1 to 511 make exactly 512, which is still allowed. The file added below
  // makes 513.
  for (int i = 1; i < 512; ++i) write_file(big / "references" / (std::to_string(i) + ".md"), "x");
  EXPECT_EQ(ok("skill_import_from_path", {{"sourcePath", big.string()}})["name"], "big");
  write_file(big / "references" / "512.md", "x");
  EXPECT_EQ(text_error("skill_import_from_path", {{"sourcePath", big.string()}}), "技能文件数量超过上限 512。");
  // The accepted import already took "big", so a second copy would have been called "big-1".
  // Neither that folder nor a work folder may remain after the refusal.
  EXPECT_FALSE(fs::exists(installed() / "big-1"));
  EXPECT_TRUE(hidden_entries(installed(), ".installing-import-").empty());
}

// An id can match the name in a skill file or the name of its folder, and the command goes ahead
// only when one installed skill fits.
TEST_F(SkillCommandsTest, UninstallRemovesExactlyOneInstalledSkill) {
  write_file(installed() / "one" / "SKILL.md", skill_text("shared"));
  write_file(installed() / "two" / "SKILL.md", skill_text("shared"));
  // A folder whose name starts with a dot is not counted, so "solo" has a single match despite the
  // equal name in here.
  write_file(installed() / ".hidden" / "SKILL.md", skill_text("solo"));
  write_file(installed() / "solo" / "SKILL.md", skill_text("solo", "only"));
  write_file(installed() / "pdf-ocr" / "SKILL.md", skill_text("whatever"));
  write_file(installed() / "pdf-ocr" / "scripts" / "x.sh", "echo");

  // Two skills are called "shared". Since the id does not say which one is meant, neither is
  // removed.
  refused("skill_uninstall", {{"skillId", "shared"}}, "skill.uninstall");
  EXPECT_TRUE(fs::exists(installed() / "one") && fs::exists(installed() / "two"));
  refused("skill_uninstall", {{"skillId", "nobody"}}, "skill.uninstall");
  refused("skill_uninstall", {{"skillId", "pdf-extraction"}}, "skill.uninstall");

  // The answer describes the skill that was just removed, so its name and description have to be
  // read before the folder goes.
  EXPECT_EQ(ok("skill_uninstall", {{"skillId", "solo"}}), (json{{"name", "solo"}, {"description", "only"}}));
  EXPECT_FALSE(fs::exists(installed() / "solo"));
  EXPECT_TRUE(fs::exists(installed() / ".hidden" / "SKILL.md"));
  // Here the id matches the folder, while the answer gives the name "whatever" from the file. The
  // whole folder goes, with its scripts.
  EXPECT_EQ(ok("skill_uninstall", {{"skillId", "pdf-ocr"}})["name"], "whatever");
  EXPECT_FALSE(fs::exists(installed() / "pdf-ocr"));
  EXPECT_TRUE(hidden_entries(installed(), ".uninstalling-skill-").empty());
}

TEST_F(SkillCommandsTest, ReviewCommandsActOnTheActiveProfileOnly) {
  // This context stays tied to the default profile, while the commands follow whichever profile is
  // active. The end of the test relies on that difference.
  auto context = scope();
  auto first = propose(context, "alpha");
  auto second = propose(context, "beta");
  auto third = propose(context, "gamma");

  EXPECT_EQ(names(ok("skill_candidate_list"), "id"), (std::vector<std::string>{first.id, second.id, third.id}));
  // Approval is what puts the proposed skill into the managed folder.
  EXPECT_EQ(ok("skill_candidate_approve", {{"candidateId", second.id}})["status"], "approved");
  EXPECT_TRUE(fs::is_regular_file(managed() / "beta" / "SKILL.md"));
  EXPECT_EQ(ok("skill_candidate_reject", {{"candidateId", third.id}})["status"], "rejected");
  // The status may be a plain string or an object with the status as its only key and null as its
  // value. With beta approved and gamma rejected, only alpha is still pending.
  for (json status : {json("pending"), json{{"pending", nullptr}}})
    EXPECT_EQ(names(ok("skill_candidate_list", {{"status", status}}), "id"), std::vector<std::string>{first.id});

  // An unreadable status is the shell's argument fault, never the command's own.
  for (json status : {json("done"), json(3), json{{"done", nullptr}}}) {
    auto answer = call("skill_candidate_list", {{"status", status}});
    EXPECT_FALSE(answer.ok) << status;
    EXPECT_EQ(fault_code(answer), "OVX-FILE-4003") << status;
    EXPECT_NE(events->last_fault()["operation"], "skill.candidate.list") << status;
  }

  // Each of these breaks a rule of the review: an approved candidate can no longer be rejected, a
  // pending one has nothing to revert, and an id that is not a UUID is refused as the command's
  // own fault.
  refused("skill_candidate_reject", {{"candidateId", second.id}}, "skill.candidate.reject");
  refused("skill_candidate_revert", {{"candidateId", first.id}}, "skill.candidate.revert");
  refused("skill_candidate_approve", {{"candidateId", "not-a-uuid"}}, "skill.candidate.approve");
  EXPECT_EQ(ok("skill_candidate_list", {{"status", "approved"}})[0]["id"], second.id);
  // Reverting takes the published skill away again, but the candidate itself stays on record as
  // reverted.
  EXPECT_EQ(ok("skill_candidate_revert", {{"candidateId", second.id}})["status"], "reverted");
  EXPECT_FALSE(fs::exists(managed() / "beta"));

  auto created = ok("memory_v2_create_profile", {{"name", "Work"}});
  // After the switch the commands look at the new profile, which has no candidates yet.
  ok("memory_v2_switch_profile", {{"profileId", created["id"]}});
  EXPECT_EQ(ok("skill_candidate_list"), json::array());
  // The default profile still holds all three, the rejected and the reverted one included, so the
  // empty list above comes from the switch and not from lost data.
  EXPECT_EQ(procedural::list_skill_candidates(context, std::nullopt)->size(), 3u);
}

TEST_F(SkillCommandsTest, ReviewCommandsSettleAnInterruptedApprovalFirst) {
  auto context = scope();
  auto candidate = propose(context, "alpha");
  // Begins the approval and then stops, which leaves the same state on disk as a process that
  // ended halfway.
  ASSERT_TRUE(procedural::begin_approval_transaction(context.review_dir, candidate.id));
  // The listing settles the open transaction before it answers. Nothing had been published yet, so
  // the approval is undone and the candidate is pending again.
  EXPECT_EQ(ok("skill_candidate_list")[0]["status"], "pending");
  EXPECT_FALSE(fs::exists(context.review_dir / "transactions" / (candidate.id + ".json")));
  // The transaction file is gone, and an audit record keeps the fact that the approval was
  // aborted.
  EXPECT_TRUE(fs::exists(context.review_dir / "audit" / (candidate.id + "-approval_recovered_aborted.json")));
  // An aborted approval does not block the candidate, which can be approved again in the normal
  // way.
  EXPECT_EQ(ok("skill_candidate_approve", {{"candidateId", candidate.id}})["status"], "approved");
}

TEST_F(SkillCommandsTest, CatalogListsTheFixedRowsWithTheirInstalledState) {
  auto items = ok("skill_catalog_list");
  ASSERT_EQ(items.size(), 23u);
  EXPECT_EQ(items.front()["id"], "skywork-doc");
  EXPECT_EQ(items.back()["id"], "anthropic-pdf");
  // The set folds the 23 rows into their distinct star counts, so the check below also fails if a
  // row carries an unexpected number.
  std::set<std::uint64_t> stars;
  for (const auto& item : items) {
    EXPECT_EQ(item["installed"], false);
    const auto& source = item["source"];
    stars.insert(source["stars"].get<std::uint64_t>());
    EXPECT_EQ(source["commitUrl"], source["url"].get<std::string>() + "/commit/" + source["commit"].get<std::string>());
  }
  EXPECT_EQ(stars, (std::set<std::uint64_t>{185, 276, 158960}));
  // In the record's member order, as the page receives it.
  EXPECT_EQ(call("skill_catalog_list").value.back().dump(),
            R"({"id":"anthropic-pdf","name":"PDF","description":"Anthropic 官方 PDF 处理 Skill。","category":"pdf",)"
            R"("path":"skills/pdf","installed":false,"source":{"id":"anthropic","name":"Anthropic Skills",)"
            R"("repository":"anthropics/skills","url":"https://github.com/anthropics/skills","license":"NOASSERTION",)"
            R"("stars":158960,"commit":"9d2f1ae187231d8199c64b5b762e1bdf2244733d","commitUrl":)"
            R"("https://github.com/anthropics/skills/commit/9d2f1ae187231d8199c64b5b762e1bdf2244733d"}})");

  // The shared start of two provenance files, ending just before the commit. The first file
  // completes it with the catalog's commit and an extra key, which does no harm.
  std::string provenance = R"({"skillId":"pdf-ocr","repository":"claude-office-skills/skills","commit":")";
  write_file(installed() / "pdf-ocr" / ".orvane-official-skill.json",
             provenance + "9c4c7d5cd2813a8936bf2c9fdb174ea883b85a11\",\"path\":\"pdf-ocr\",\"extra\":1}");
  // This one names the right skill, repository and path but another commit, so the row still
  // counts as not installed.
  write_file(installed() / "pdf-extraction" / ".orvane-official-skill.json",
             R"({"skillId":"pdf-extraction","repository":"claude-office-skills/skills","commit":"0000","path":"pdf-extraction"})");
  items = ok("skill_catalog_list");
  // Neither folder holds a SKILL.md, so the installed state here comes from the provenance file
  // alone.
  for (const auto& item : items) EXPECT_EQ(item["installed"], item["id"] == "pdf-ocr") << item["id"];
}

// Adds a local GitHub to the fixture. The order of the members matters: the server must exist
// before its address can be put into the environment.
class OfficialInstallTest : public SkillCommandsTest {
 protected:
  orvane::fakes::FakeGithub github{harness.runtime().executor()};
  ScopedEnv api_env{"ORVANE_GITHUB_API_URL", github.base_url()};
};

TEST_F(OfficialInstallTest, InstallsOnlyTheSkillsPathWithItsProvenance) {
  // The archive has one top folder around the whole repository, as GitHub's archives do. The other
  // skill and the README are there to show that they are left out.
  github.serve(orvane::fakes::github_tarball(
      "anthropics-skills-9d2f1ae", {{"skills/pdf/SKILL.md", skill_text("pdf", "PDF tools")},
                                    {"skills/pdf/scripts/run.py", "print(1)"},
                                    {"skills/docx/SKILL.md", skill_text("docx")},
                                    {"README.md", "repo"}}));
  // An unknown id is refused before anything is sent, which the empty request list confirms.
  EXPECT_EQ(text_error("skill_install_official", {{"request", {{"skillId", "nope"}}}}), "未知官方技能：nope");
  EXPECT_TRUE(github.requests().empty());

  const json expected = {{"name", "pdf"}, {"description", "PDF tools"}};
  // The extra key "other" is ignored.
  EXPECT_EQ(ok("skill_install_official", {{"request", {{"skillId", "anthropic-pdf"}, {"other", 1}}}}), expected);
  auto requests = github.requests();
  // One install takes two requests: the first asks the API for the archive of a fixed commit, the
  // second fetches the archive itself.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/repos/anthropics/skills/tarball/9d2f1ae187231d8199c64b5b762e1bdf2244733d");
  EXPECT_EQ(requests[0].header("user-agent").value_or(""), "Orvane official skill installer");
  EXPECT_EQ(requests[1].target, "/archive.tar.gz");

  // The folder is named after the catalog id, not after the name "pdf" in the skill file, and the
  // path "skills/pdf" inside the repository is stripped from the files.
  fs::path skill = installed() / "anthropic-pdf";
  EXPECT_EQ(read_file(skill / ".orvane-official-skill.json"),
            "{\n  \"skillId\": \"anthropic-pdf\",\n  \"repository\": \"anthropics/skills\",\n  \"commit\": "
            "\"9d2f1ae187231d8199c64b5b762e1bdf2244733d\",\n  \"path\": \"skills/pdf\"\n}");
  EXPECT_EQ(json::parse(read_file(skill / ".orvane-skill.json"))["origin"], "official");
  EXPECT_EQ(read_file(skill / "scripts" / "run.py"), "print(1)");
  EXPECT_FALSE(fs::exists(installed() / "anthropic-docx"));
  EXPECT_FALSE(fs::exists(skill / "README.md"));

  // The text and the time of the sidecar are kept so that the second install can be shown to leave
  // the file untouched.
  auto sidecar = read_file(skill / ".orvane-skill.json");
  auto stamp = fs::last_write_time(skill / ".orvane-skill.json");
  // The request may also be an array whose single element is the id.
  EXPECT_EQ(ok("skill_install_official", {{"request", json::array({"anthropic-pdf"})}}), expected);
  // The fake server keeps counting across installs, so index 2 is the first request of the second
  // one. It is downloaded again, from the same commit.
  EXPECT_EQ(github.requests()[2].target, requests[0].target);
  EXPECT_EQ(read_file(skill / ".orvane-skill.json"), sidecar);
  EXPECT_EQ(fs::last_write_time(skill / ".orvane-skill.json"), stamp);
  EXPECT_EQ(ok("skill_catalog_list").back()["installed"], true);

  // An empty array, an array with two elements, a bare string and an object without skillId are
  // all refused.
  for (json bad : {json::array(), json::array({"a", "b"}), json("anthropic-pdf"), json{{"id", "x"}}})
    EXPECT_FALSE(call("skill_install_official", {{"request", bad}}).ok) << bad;
}

TEST_F(OfficialInstallTest, DownloadFailuresAndTheSizeCap) {
  github.not_found();
  EXPECT_TRUE(text_error("skill_install_official", {{"request", {{"skillId", "pdf-ocr"}}}})
                  .starts_with("下载官方技能失败: "));
  // The cap is 50 * 1,048,576 = 52,428,800 bytes. The length declared here is one byte more.
  github.declare_length(52'428'801);
  EXPECT_EQ(text_error("skill_install_official", {{"request", {{"skillId", "pdf-ocr"}}}}),
            "官方技能压缩包超过 50MB 安全上限");
  // Exactly the cap is read whole and reaches the archive reader.
  github.serve(std::string(52'428'800, 'x'));
  // The bytes are no archive, so an error from reading the package shows that the download got
  // past the size check.
  EXPECT_TRUE(text_error("skill_install_official", {{"request", {{"skillId", "pdf-ocr"}}}})
                  .starts_with("读取官方技能包失败: "));
  // One byte over the cap in a body that is really sent ends in the same message as the length
  // that was only declared.
  github.serve(std::string(52'428'801, 'x'));
  EXPECT_EQ(text_error("skill_install_official", {{"request", {{"skillId", "pdf-ocr"}}}}),
            "官方技能压缩包超过 50MB 安全上限");
  // None of the failed installs may leave a work folder behind.
  EXPECT_TRUE(hidden_entries(installed(), ".installing-").empty());
}

}  // namespace
