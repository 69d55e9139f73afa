// The designer commands through the dispatcher on a real database: creation
// from a chat session, drafts, revisions, rename and deletion.
#include "workflow_designer/designer_test_support.hpp"

#include <fstream>

namespace orvane::testing {
namespace {

using WorkflowDesignerCommandsTest = WorkflowDesignerTest;

TEST_F(WorkflowDesignerCommandsTest, ATemplateStartsWithTheDefaultDraftAndItsFirstRevision) {
  const auto id = create("N");
  // The stored text itself is compared, so sorted keys and an explicit null description are part
  // of what is checked.
  EXPECT_EQ(scalar("SELECT draft_document FROM workflows WHERE id = '" + id + "'"),
            R"({"connections":[],"description":null,"name":"N","nodes":[],"openQuestions":[],"settings":{},"tests":[]})");
  // A revision id is the workflow id followed by ":v" and the version number. Creation points the
  // draft at version 1 and leaves the published pointer NULL.
  EXPECT_EQ(scalar("SELECT status || ',' || trigger_type || ',' || is_preset || ',' || current_draft_revision_id || "
                   "',' || IFNULL(current_published_revision_id, 'none') FROM workflows WHERE id = '" + id + "'"),
            "draft,manual,0," + id + ":v1,none");
  EXPECT_EQ(scalar("SELECT id || ',' || version_number || ',' || note || ',' || IFNULL(parent_revision_id, 'none') "
                   "FROM workflow_revisions WHERE workflow_id = '" + id + "'"),
            id + ":v1,1,initial draft,none");
  const auto created_at = scalar("SELECT created_at FROM workflow_revisions WHERE workflow_id = '" + id + "'");
  // The time is written with a T and a numeric UTC offset. Index 10 is the character right after
  // the ten of YYYY-MM-DD.
  EXPECT_TRUE(created_at.ends_with("+00:00")) << created_at;
  EXPECT_EQ(created_at[10], 'T');

  // A given document is stored with sorted keys; an empty name is kept.
  const auto given = create("", {{"draftDocument", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}});
  EXPECT_EQ(scalar("SELECT name || '|' || draft_document FROM workflows WHERE id = '" + given + "'"),
            R"(|{"a":{"b":3,"y":2},"z":1})");
}

TEST_F(WorkflowDesignerCommandsTest, ASourceSessionIsLinkedOnceAndMustBeTheOwners) {
  sql("INSERT INTO chat_sessions (id, status) VALUES ('mine', 'active')");
  sql("INSERT INTO chat_sessions (id, status, owner_user_id) VALUES ('theirs', 'active', 'someone')");
  // Nobody is signed in, so a session with an owner is treated like one that does not exist: both
  // give the same message with the id at its end. The count below shows that no workflow row is
  // left behind by the refusals.
  for (const char* session : {"x", "theirs"})
    EXPECT_EQ(error_text("workflow_create_template",
                         {{"name", "N"}, {"description", nullptr}, {"sourceChatSessionId", session}}),
              std::string("未找到来源 chat session: ") + session);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflows"), "0");

  const auto first = create("N", {{"sourceChatSessionId", "mine"}});
  EXPECT_EQ(scalar("SELECT workflow_id || ',' || revision_id FROM chat_sessions WHERE id = 'mine'"),
            first + "," + first + ":v1");
  // The session already leads to a workflow with a current draft revision, so that workflow's id
  // is returned. The new name is ignored and no row is added.
  EXPECT_EQ(create("Other", {{"sourceChatSessionId", "mine"}}), first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflows"), "1");

  // A draft save clears the draft pointer, so the session makes a new one.
  ok("workflow_save_draft", {{"workflowId", first}, {"draftDocument", {{"name", "N"}}}});
  EXPECT_NE(create("N", {{"sourceChatSessionId", "mine"}}), first);
}

TEST_F(WorkflowDesignerCommandsTest, RevisionsNumberOnAndTheDraftSaveCutsTheParent) {
  const auto id = create("N");
  auto v2 = ordered("workflow_create_revision", {{"workflowId", id}, {"note", nullptr}});
  EXPECT_EQ(v2.dump(), R"({"revisionId":")" + id + R"(:v2","versionNumber":2})");
  // The parent is whatever revision the draft pointer names at that moment, here version 1.
  EXPECT_EQ(scalar("SELECT parent_revision_id FROM workflow_revisions WHERE id = '" + id + ":v2'"), id + ":v1");

  sql("INSERT INTO chat_sessions (id, status) VALUES ('s', 'active')");
  // A name that is not text puts "Untitled workflow" into the name column and a missing
  // description puts NULL there, while the document keeps the 5. The linked session gets the
  // workflow id but no revision, because the save has just cleared the draft pointer.
  ok("workflow_save_draft", {{"workflowId", id},
                             {"draftDocument", {{"name", 5}, {"z", true}, {"b", {{"y", 1}, {"a", 2}}}}},
                             {"linkedChatSessionId", "s"}});
  EXPECT_EQ(scalar("SELECT name || '|' || IFNULL(description, 'null') || '|' || draft_document || '|' || "
                   "IFNULL(current_draft_revision_id, 'none') FROM workflows WHERE id = '" + id + "'"),
            R"(Untitled workflow|null|{"b":{"a":2,"y":1},"name":5,"z":true}|none)");
  EXPECT_EQ(scalar("SELECT workflow_id || ',' || IFNULL(revision_id, 'none') FROM chat_sessions WHERE id = 's'"),
            id + ",none");
  EXPECT_EQ(error_text("workflow_save_draft", {{"workflowId", "nope"}, {"draftDocument", {{"name", "x"}}}}),
            "未找到 workflow: nope");

  // Numbering goes on at 3 although the draft pointer is empty, so it follows the stored
  // revisions. The parent does come from the pointer, hence none.
  auto v3 = ordered("workflow_create_revision", {{"workflowId", id}, {"note", "n"}, {"sourceChatSessionId", "s"}});
  EXPECT_EQ(v3["versionNumber"], 3);
  EXPECT_EQ(scalar("SELECT IFNULL(parent_revision_id, 'none') || ',' || note || ',' || source_chat_session_id "
                   "FROM workflow_revisions WHERE id = '" + id + ":v3'"),
            "none,n,s");
  EXPECT_EQ(error_text("workflow_create_revision", {{"workflowId", "nope"}}), "未找到 workflow: nope");

  // Publishing needs a revision of this very workflow.
  const auto other = create("O");
  EXPECT_EQ(error_text("workflow_publish_revision", {{"workflowId", id}, {"revisionId", other + ":v1"}}),
            "未找到版本: " + other + ":v1");
  // Publishing changes the status and the published pointer only. The draft pointer stays on
  // version 3, so an older revision can be published while a newer one is the draft.
  ok("workflow_publish_revision", {{"workflowId", id}, {"revisionId", id + ":v2"}});
  EXPECT_EQ(scalar("SELECT status || ',' || current_published_revision_id || ',' || current_draft_revision_id "
                   "FROM workflows WHERE id = '" + id + "'"),
            "published," + id + ":v2," + id + ":v3");

  // Restore brings the snapshot back with sorted keys and keeps the name column.
  sql("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json) VALUES ('" + id +
      ":v9', '" + id + "', 9, '{\"name\":\"Old\",\"a\":[1,{\"d\":1,\"c\":2}]}')");
  ok("workflow_restore_revision", {{"workflowId", id}, {"revisionId", id + ":v9"}});
  EXPECT_EQ(scalar("SELECT name || '|' || draft_document || '|' || current_draft_revision_id FROM workflows "
                   "WHERE id = '" + id + "'"),
            R"(Untitled workflow|{"a":[1,{"c":2,"d":1}],"name":"Old"}|)" + id + ":v9");
  EXPECT_EQ(error_text("workflow_restore_revision", {{"workflowId", id}, {"revisionId", "missing"}}),
            "未找到版本: missing");
  // This revision exists and belongs to the workflow, so the lookup succeeds and the restore fails
  // at parsing. Only the start of the message is compared, since the rest depends on the parser.
  sql("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json) VALUES ('bad', '" + id +
      "', 10, 'not json')");
  EXPECT_TRUE(error_text("workflow_restore_revision", {{"workflowId", id}, {"revisionId", "bad"}})
                  .starts_with("版本快照解析失败: "));
}

TEST_F(WorkflowDesignerCommandsTest, AConvertedLegacyWorkflowRevisesFromItsLegacyRevision) {
  // The rows as the conversion of older databases leaves them.
  sql("INSERT INTO workflows (id, name, status, draft_document, current_draft_revision_id, "
      "current_published_revision_id) VALUES ('old', 'Old', 'draft', '{\"name\":\"Old\"}', 'legacy:old:v1', "
      "'legacy:old:v1')");
  sql("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json, note) VALUES "
      "('legacy:old:v1', 'old', 1, '{\"name\":\"Old\"}', 'legacy import')");
  // The next number comes from the version_number column, 1 + 1 = 2, and the new id is built from
  // the workflow id. The "legacy:" prefix therefore survives only in the parent link.
  auto next = ordered("workflow_create_revision", {{"workflowId", "old"}});
  EXPECT_EQ(next.dump(), R"({"revisionId":"old:v2","versionNumber":2})");
  EXPECT_EQ(scalar("SELECT parent_revision_id || ',' || snapshot_json FROM workflow_revisions WHERE id = 'old:v2'"),
            R"(legacy:old:v1,{"name":"Old"})");
  // A workflow without a draft snapshots as "{}".
  sql("INSERT INTO workflows (id, name) VALUES ('bare', 'Bare')");
  ok("workflow_create_revision", {{"workflowId", "bare"}});
  EXPECT_EQ(scalar("SELECT snapshot_json FROM workflow_revisions WHERE id = 'bare:v1'"), "{}");
}

TEST_F(WorkflowDesignerCommandsTest, RenameTrimsIntoTheColumnAndTheDocument) {
  const auto id = create("N");
  ok("workflow_rename", {{"workflowId", id}, {"name", "  x  "}});
  EXPECT_EQ(scalar("SELECT name || ',' || json_extract(draft_document, '$.name') FROM workflows WHERE id = '" + id +
                   "'"),
            "x,x");
  sql("INSERT INTO workflows (id, name) VALUES ('bare', 'Bare')");
  // Without a stored draft only the column changes; the rename must not create a document.
  ok("workflow_rename", {{"workflowId", "bare"}, {"name", "y"}});
  EXPECT_EQ(scalar("SELECT name || ',' || IFNULL(draft_document, 'null') FROM workflows WHERE id = 'bare'"), "y,null");
  EXPECT_EQ(error_text("workflow_rename", {{"workflowId", id}, {"name", " \t "}}), "工作流名称不能为空");
  // An unknown id shows up as an update that touched 0 rows, so the message differs from the "not
  // found" text of the other commands.
  EXPECT_EQ(error_text("workflow_rename", {{"workflowId", "nope"}, {"name", "x"}}),
            "业务校验失败: 事务语句未影响任何行: 0");
}

TEST_F(WorkflowDesignerCommandsTest, DeleteTakesEverythingThatHangsOnTheWorkflow) {
  EXPECT_EQ(error_text("workflow_delete", {{"workflowId", "nope"}}), "工作流不存在");

  // An id with a LIKE wildcard: only its own workspace project goes.
  const std::string id = "pre_set";
  const auto workspaces = dir.path() / "workflow-workspaces";
  const auto workspace = (workspaces / id).string();
  // The nested file makes sure that the folder is removed with its contents and not only when
  // empty.
  std::filesystem::create_directories(workspaces / id / "sub");
  std::ofstream(workspaces / id / "sub" / "f.txt") << "x";
  sql("INSERT INTO workflows (id, name, is_preset, current_draft_revision_id) VALUES ('" + id +
      "', 'Preset', 1, 'r1')");
  sql("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json) VALUES ('r1', '" + id +
      "', 1, '{}')");
  // The underscore in "pre_set" matches any one character in LIKE, so an unescaped pattern would
  // also catch "preXset". The workspace path must be found with and without a trailing slash, and
  // the project outside the workspaces must stay.
  sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('ws', 'ws', '" + workspace + "'), "
      "('ws-slash', 'ws', '" + workspace + "/'), ('lookalike', 'l', '" + (workspaces / "preXset").string() + "'), "
      "('real', 'r', '/tmp/real')");
  // Both sessions sit on the surviving project and differ only in adapter kind. Deletion keeps
  // both and clears their workflow and revision, but only the agent session loses its project as
  // well.
  sql("INSERT INTO chat_sessions (id, status, adapter_kind, project_id, workflow_id, revision_id) VALUES "
      "('agent', 'active', 'agent', 'real', '" + id + "', 'r1'), ('plain', 'active', 'chat', 'real', '" + id +
      "', 'r1')");
  ok("workflow_delete", {{"workflowId", id}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflows"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflow_revisions"), "0");
  EXPECT_EQ(column("SELECT id || ',' || IFNULL(project_id, 'none') || ',' || IFNULL(workflow_id, 'none') || ',' || "
                   "IFNULL(revision_id, 'none') FROM chat_sessions ORDER BY id"),
            (std::vector<std::string>{"agent,none,none,none", "plain,real,none,none"}));
  EXPECT_EQ(column("SELECT id FROM chat_projects ORDER BY id"), (std::vector<std::string>{"lookalike", "real"}));
  EXPECT_FALSE(std::filesystem::exists(workspaces / id));
  EXPECT_EQ(scalar("SELECT workflow_id || ',' || workflow_name FROM workflow_deleted_presets"), id + ",Preset");

  // The remembered preset is kept unchanged by a second deletion.
  const auto deleted_at = scalar("SELECT deleted_at FROM workflow_deleted_presets");
  // The same id returns under another name, so overwriting the remembered row would show as
  // "Renamed".
  sql("INSERT INTO workflows (id, name, is_preset) VALUES ('" + id + "', 'Renamed', 1)");
  ok("workflow_delete", {{"workflowId", id}});
  EXPECT_EQ(scalar("SELECT workflow_name || ',' || deleted_at FROM workflow_deleted_presets"),
            "Preset," + deleted_at);

  // Ids that are not one plain component never name a folder.
  std::filesystem::create_directories(workspaces / "keep");
  // Joined to the workspaces folder, ".." is its parent and "keep/.." is the folder itself.
  // Removing either would take "keep" along, so its survival shows that neither path was followed.
  for (const char* odd : {"..", "keep/.."}) {
    SCOPED_TRACE(odd);
    sql(std::string("INSERT INTO workflows (id, name) VALUES ('") + odd + "', 'Odd')");
    ok("workflow_delete", {{"workflowId", odd}});
    EXPECT_TRUE(std::filesystem::exists(workspaces / "keep"));
  }
  // The two odd workflows were inserted without the preset flag, so their deletion adds nothing to
  // the remembered presets.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflow_deleted_presets"), "1");
}

}  // namespace
}  // namespace orvane::testing
