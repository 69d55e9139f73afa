// The seven artifact commands through the dispatcher on a real database:
// ownership, read-back checks, binding values and patches.
#include <gtest/gtest.h>

#include <future>

#include "generative_ui/artifact_fixture.hpp"
#include "storage/sqlite.hpp"
#include "util/sha256.hpp"

namespace orvane::generative_ui::testing {
namespace {

// Each test gets a new instance and with it a new world and database, so ids such as "s1" can be
// used again in every test.
class ArtifactCommandsTest : public ::testing::Test, public GenUiWorld {};

// Ownership runs in both directions: a blank user creates an artifact without an owner, a
// signed-in user cannot see or delete it, and after signing out it is there again.
TEST_F(ArtifactCommandsTest, CreateAnswersTheStoredArtifactForTheLocalOwnerAndHidesItFromASignedInUser) {
  sign_in("   ");  // blanks are nobody
  session("s1");
  auto created = create("s1", genui_summary_document(), "archived");
  EXPECT_EQ(created["sequence"], 0);
  EXPECT_EQ(created["schemaVersion"], 1);
  EXPECT_EQ(created["status"], "archived");
  EXPECT_TRUE(created["ownerUserId"].is_null());
  EXPECT_TRUE(created["messageId"].is_null());
  EXPECT_FALSE(created["createdAt"].get<std::string>().empty());
  const std::string id = created["id"];
  // The whole object is compared, so the answer to the creation must match what was stored in
  // every member, the timestamps included.
  EXPECT_EQ(ok("ui_artifact_get", {{"artifactId", id}}), created);

  sign_in("user-1");
  // Someone else's artifact reads as null, the list as empty and the delete as false. None of them
  // is a fault, so the answers do not reveal that the artifact exists.
  EXPECT_TRUE(ok("ui_artifact_get", {{"artifactId", id}}).is_null());
  EXPECT_EQ(ok("ui_artifact_list_for_session", {{"sessionId", "s1"}}), json::array());
  EXPECT_EQ(ok("ui_artifact_delete", {{"artifactId", id}}), false);
  sign_in("");
  // This delete succeeds only because the foreign one above removed nothing; the next returns
  // false because the row is now gone.
  EXPECT_EQ(ok("ui_artifact_delete", {{"artifactId", id}}), true);
  EXPECT_EQ(ok("ui_artifact_delete", {{"artifactId", id}}), false);
}

TEST_F(ArtifactCommandsTest, CreateRefusesForeignSessionsAndReferencesUnderTheirOperations) {
  session("mine");
  session("theirs", "user-2");
  session("other");
  message("m-other", "other", "assistant", "x");
  run("r-other", "other", "m-other", "settled");
  // Readable, but its node id breaks the rules.
  json bad_document = {{"root", {{"id", "bad id!"}, {"type", "summary"}, {"props", {{"title", "t"}, {"body", "b"}}}}}};
  struct Case {
    std::string session;
    json document;
    json extra;
    std::string fault;
  };
  // The first case breaks two rules at once, a foreign session and an invalid document, and must
  // report the owner, which fixes the order of the checks. "m-other" and "r-other" belong to
  // another session of the same local owner, so sharing the owner is not enough for a reference:
  // it has to be in the same session.
  const Case cases[] = {
      {"theirs", bad_document, json::object(), "OVX-CORE-9001 ui_artifact.create.owner validation"},
      {"missing", genui_summary_document(), json::object(), "OVX-CORE-9001 ui_artifact.create.owner validation"},
      {"mine", genui_summary_document(), {{"messageId", "m-other"}}, "OVX-CORE-9001 ui_artifact.create.references validation"},
      {"mine", genui_summary_document(), {{"executionId", "r-other"}}, "OVX-CORE-9001 ui_artifact.create.references validation"},
      {"mine", bad_document, json::object(), "OVX-CORE-9001 ui_artifact.create.validate validation"},
  };
  for (const auto& c : cases) {
    json request{{"sessionId", c.session}, {"title", "t"}, {"status", "ready"}, {"document", c.document}};
    // Adds the case's reference as a further member of the request; an empty object leaves the
    // request unchanged.
    request.update(c.extra);
    EXPECT_EQ(fault("ui_artifact_create", {{"request", request}}), c.fault) << c.session << " " << c.extra.dump();
  }
  // Every refused creation must leave no row, including those that fail after the owner check has
  // passed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_artifacts"), "0");
  // An unknown member is refused by the argument reader, before any check.
  auto refused = h.call("ui_artifact_create", {{"request", {{"sessionId", "mine"}, {"title", "t"}, {"status", "ready"},
                                                             {"document", genui_summary_document()}, {"extra", 1}}}});
  // The first check means that the command exists, the second that it rejected the call.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // A workflow id is stored unchecked.
  EXPECT_EQ(create("mine", genui_summary_document(), "ready", {{"workflowId", "no-such-workflow"}})["workflowId"],
            "no-such-workflow");
}

// The list is sorted by sequence and then by time, both descending. A document whose text no
// longer matches its stored hash fails the single read and the whole list.
TEST_F(ArtifactCommandsTest, ListIsNewestSequenceFirstAndATamperedDocumentFailsEveryRead) {
  session("s1");
  const std::string a = create("s1", genui_summary_document("a"))["id"];
  const std::string b = create("s1", genui_summary_document("b"))["id"];
  const std::string c = create("s1", genui_summary_document("c"))["id"];
  // The substr() of length 0 adds nothing, so the times become :03 for a, :01 for b and :02 for c.
  // Distinct times are needed because the three creations may fall within the same second.
  exec("UPDATE ui_artifacts SET updated_at = '2020-01-01 00:00:0' || substr(id, 1, 0) || CASE id WHEN '" + a +
       "' THEN '3' WHEN '" + b + "' THEN '1' ELSE '2' END");
  // b now has the oldest time but the highest sequence, and must still come first. a and c both
  // stay at sequence 0 and are ordered by time, which gives b, a, c.
  exec("UPDATE ui_artifacts SET sequence = 4 WHERE id = '" + b + "'");
  auto list = ok("ui_artifact_list_for_session", {{"sessionId", "s1"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[2]["id"], c);
  EXPECT_EQ(ok("ui_artifact_list_for_session", {{"sessionId", "no-session"}}), json::array());

  // Changes the body from "a" to "z" without touching the stored hash. The pattern has no space
  // after the colon, as the document is stored as compact JSON.
  exec("UPDATE ui_artifacts SET document_json = replace(document_json, '\"body\":\"a\"', '\"body\":\"z\"') WHERE id = '" +
       a + "'");
  EXPECT_EQ(fault("ui_artifact_get", {{"artifactId", a}}), "OVX-CORE-9001 ui_artifact.get validation");
  // b and c are intact, but one damaged row fails the list instead of being left out of it.
  EXPECT_EQ(fault("ui_artifact_list_for_session", {{"sessionId", "s1"}}), "OVX-CORE-9001 ui_artifact.list.parse validation");
}

TEST_F(ArtifactCommandsTest, BindingValuesKeepTheSizeLimitReplaceAndNeverMeetAcrossArtifacts) {
  session("s1");
  const std::string id = create("s1", genui_bound_document())["id"];
  auto put = [&](const std::string& artifact, const std::string& binding, json value) {
    return json{{"request", {{"artifactId", artifact}, {"bindingId", binding}, {"value", std::move(value)}}}};
  };
  // A string value's compact JSON is its length plus the two quotes.
  const std::string over(1048577 - 2, 'x');
  // 1048575 characters plus two quotes make 1048577 bytes, one over the limit. The artifact does
  // not exist either, yet the fault names the validation, so the size is checked before the owner;
  // with a small value, the same artifact gives the owner fault below.
  EXPECT_EQ(fault("ui_artifact_put_data", put("no-such-artifact", "rows", over)),
            "OVX-CORE-9001 ui_artifact.data.validate validation");
  // The document declares only the binding "rows", and a value is accepted only for a declared
  // one.
  EXPECT_EQ(fault("ui_artifact_put_data", put(id, "undeclared", 1)), "OVX-CORE-9001 ui_artifact.data.validate validation");
  EXPECT_EQ(fault("ui_artifact_put_data", put("no-such-artifact", "rows", 1)), "OVX-CORE-9001 ui_artifact.data.owner validation");
  // A declared binding that has no value yet and an undeclared one both read as null; only writing
  // tells them apart.
  EXPECT_TRUE(ok("ui_artifact_get_data", {{"artifactId", id}, {"bindingId", "rows"}}).is_null());
  EXPECT_TRUE(ok("ui_artifact_get_data", {{"artifactId", id}, {"bindingId", "undeclared"}}).is_null());

  // Exactly 1048576 bytes with the quotes, the largest value accepted.
  auto full = ok("ui_artifact_put_data", put(id, "rows", std::string(1048576 - 2, 'y')));
  EXPECT_EQ(full["id"], id + ":rows");
  EXPECT_EQ(full["value"].get<std::string>().size(), 1048574u);

  // Sets the time back, so that the next write visibly renews it even when both writes fall within
  // one second. The text format sorts like the time itself, which is why a string comparison is
  // enough.
  exec("UPDATE ui_artifact_data SET updated_at = '2020-01-01 00:00:00'");
  auto second = ok("ui_artifact_put_data", put(id, "rows", json::array({{{"a", 1}}})));
  EXPECT_EQ(second["value"], json::array({{{"a", 1}}}));
  // The hash covers the compact JSON text of the value, without blanks.
  EXPECT_EQ(second["dataHash"], util::sha256_hex(R"([{"a":1}])"));
  EXPECT_NE(second["dataHash"], full["dataHash"]);
  EXPECT_GT(second["updatedAt"].get<std::string>(), "2020-01-01 00:00:00");
  EXPECT_EQ(ok("ui_artifact_get_data", {{"artifactId", id}, {"bindingId", "rows"}}), second);
  const std::vector<std::string> order = {"id", "artifactId", "bindingId", "value", "dataHash", "updatedAt"};
  // Uses the raw answer, because ok() parses it again into a JSON type that sorts its members, and
  // their order would be lost.
  auto answer = h.call("ui_artifact_get_data", {{"artifactId", id}, {"bindingId", "rows"}});
  std::vector<std::string> keys;
  for (auto it = answer->value.begin(); it != answer->value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);

  // Another artifact, and another owner's, with the same dataRef store their own values.
  const std::string other = create("s1", genui_bound_document())["id"];
  // Both documents carry the dataRef "rows", so a value stored by dataRef alone would overwrite
  // the first artifact's; the read after signing out proves that it did not.
  EXPECT_EQ(ok("ui_artifact_put_data", put(other, "rows", "other"))["value"], "other");
  sign_in("user-9");
  session("s9", "user-9");
  const std::string foreign = create("s9", genui_bound_document())["id"];
  EXPECT_EQ(ok("ui_artifact_put_data", put(foreign, "rows", "foreign"))["value"], "foreign");
  // user-9 is signed in and the artifact belongs to the local owner, so the write is refused even
  // though the id and binding are right.
  EXPECT_EQ(fault("ui_artifact_put_data", put(id, "rows", 2)), "OVX-CORE-9001 ui_artifact.data.owner validation");
  sign_in("");
  EXPECT_EQ(ok("ui_artifact_get_data", {{"artifactId", id}, {"bindingId", "rows"}})["value"], json::array({{{"a", 1}}}));

  EXPECT_EQ(ok("ui_artifact_delete", {{"artifactId", id}}), true);
  // Deleting the artifact also removes its binding values, leaving no orphans.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_artifact_data WHERE artifact_id = '" + id + "'"), "0");
}

// A patch must carry the stored sequence plus one and the hash it was based on. Of two patches
// that both pass this check, the write itself must let only one through.
TEST_F(ArtifactCommandsTest, PatchesMustFollowTheStoredSequenceAndOnlyOneOfTwoRacingPatchesApplies) {
  session("s1");
  auto created = create("s1", genui_summary_document());
  const std::string id = created["id"];
  // Replaces the whole root node. The base supplies the hash and the sequence is given apart, so a
  // test can get one wrong and keep the other right.
  auto patch = [&](const json& base, std::uint64_t sequence, const std::string& body) {
    json node{{"id", "root"}, {"type", "summary"}, {"props", {{"title", "T"}, {"body", body}}}};
    return json{{"patch", {{"artifactId", id},
                           {"baseHash", base["documentHash"]},
                           {"sequence", sequence},
                           {"operations", {{{"op", "replace_node"}, {"node_id", "root"}, {"node", node}}}}}}};
  };
  // The stored sequence is 0, so only 1 is accepted: 2 leaves a gap and 0 repeats.
  EXPECT_EQ(fault("ui_artifact_apply_patch", patch(created, 2, "x")), "OVX-CORE-9001 ui_artifact.patch.validate validation");
  EXPECT_EQ(fault("ui_artifact_apply_patch", patch(created, 0, "x")), "OVX-CORE-9001 ui_artifact.patch.validate validation");

  // A held write lock keeps both writes queued until both patches have read
  // the same stored artifact.
  auto blocker = st::open_db(storage->db_path());
  // IMMEDIATE takes SQLite's write lock at once instead of at the first write, while other
  // connections can still read. A plain BEGIN would hold nothing back.
  st::exec(blocker, "BEGIN IMMEDIATE");
  auto first = std::async(std::launch::async, [&] { return h.call("ui_artifact_apply_patch", patch(created, 1, "one")); });
  auto second = std::async(std::launch::async, [&] { return h.call("ui_artifact_apply_patch", patch(created, 1, "two")); });
  // Time for both threads to read the artifact and reach the write. If one read only after the
  // other had committed, it would fail in validation and the check on the lost patch below would
  // not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  st::exec(blocker, "COMMIT");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  // Exactly one must succeed, but which one is left open, as the threads may reach the write in
  // either order.
  ASSERT_NE(a->ok, b->ok) << a->value.dump() << " / " << b->value.dump();
  const auto& won = a->ok ? *a : *b;
  const auto& lost = a->ok ? *b : *a;
  EXPECT_EQ(won.value["sequence"], 1);
  EXPECT_EQ(lost.value["code"], "OVX-CORE-9001");
  // The code alone cannot show where the loser failed, since validation gives the same one. The
  // operation in the log, found through the incident id, must be the write.
  bool lost_under_write = false;
  for (const auto& e : logs->with_message("desktop operation failed"))
    if (e.text("incident_id") == lost.value["incidentId"].get<std::string>())
      lost_under_write = e.text("operation") == "ui_artifact.patch.write";
  EXPECT_TRUE(lost_under_write);
  auto stored = ok("ui_artifact_get", {{"artifactId", id}});
  EXPECT_EQ(stored["sequence"], 1);
  // The stored hash is the winner's, so the losing patch did not leave a changed document under an
  // unchanged sequence.
  EXPECT_EQ(stored["documentHash"], won.value["documentHash"]);
}

}  // namespace
}  // namespace orvane::generative_ui::testing
