// The three true-source commands through the dispatcher on a real database
// whose runs, sources, spans, claims and evidence the test seeds (nothing in
// the system writes them yet), and real local documents for the re-check.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/chat_test_support.hpp"
#include "true_sources/records.hpp"
#include "util/sha256.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ipc::Json;

class TrueSourcesTest : public ChatTest {
 protected:
  // Rows go in parents first, since each later row names the ids of earlier ones. Every test
  // starts with run r1 on message m1 and one web source with one span, and these count in the
  // totals the tests expect.
  void SetUp() override {
    ChatTest::SetUp();
    sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P', '/tmp/p')");
    session("s1", "");
    message("m1", "s1", "assistant", "answer");
    // Stays without a run, for the case where a message has no bundle.
    message("m2", "s1", "assistant", "no run");
    sql("INSERT INTO tarnex_executions (id, project_id, session_id, status, working_dir, prompt_sha256) "
        "VALUES ('e1', 'p1', 's1', 'completed', '/tmp', 'x')");
    sql("INSERT INTO true_source_runs (id, execution_id, session_id, message_id, mode, policy_version, status, verified_at) "
        "VALUES ('r1', 'e1', 's1', 'm1', 'sourced', 'v1', 'accepted', '2026-01-02 00:00:00')");
    // The inner quotes are needed because the last argument is pasted into the statement as SQL,
    // not as text.
    source("src-web", "web", "https://example.test/a", "'body'");
    span("sp-web", "src-web", "page", "3", "web excerpt", "h");
  }

  // Binary mode keeps line ends such as "\r\n" as given, so a hash taken over the same string
  // matches the file. The stream is a temporary and closes at the end of its statement, before the
  // path is returned.
  fs::path write(const std::string& name, const std::string& bytes) {
    auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // `body` is an SQL expression.
  void source(const std::string& id, const std::string& kind, const std::string& locator, const std::string& body) {
    // Values are joined straight into the statement, so none of them may contain a single quote.
    // The body hash brings its own quotes, which lets a test pass NULL for a source without one.
    sql("INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, display_title, authority_level, "
        "content_sha256, body_sha256, extractor_version, checked_at) VALUES ('" + id + "', 'r1', '" + kind + "', '" +
        locator + "', 'Title " + id + "', 'official', 'c', " + body + ", 'x1', '2026-01-03 00:00:00')");
  }
  void span(const std::string& id, const std::string& source_id, const std::string& kind, const std::string& value,
            const std::string& excerpt, const std::string& excerpt_sha) {
    sql("INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, "
        "content_sha256) VALUES ('" + id + "', '" + source_id + "', '" + kind + "', '" + value + "', '" + excerpt + "', '" +
        excerpt_sha + "', 'c')");
  }
  // `start` is an SQL expression.
  void claim(const std::string& id, const std::string& verdict, const std::string& start) {
    sql("INSERT INTO true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict, answer_start) "
        "VALUES ('" + id + "', 'r1', 'claim " + id + "', 'fact', 'ordinary', '" + verdict + "', " + start + ")");
  }
  void evidence(const std::string& claim_id, const std::string& span_id, const std::string& relation) {
    sql("INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('" + claim_id + "', '" + span_id +
        "', '" + relation + "')");
  }
  // A failed call is recorded but does not stop the test. Where a fault is the expected answer,
  // tests use call() directly.
  Json resolved(const std::string& reference) {
    auto answer = call("true_sources_resolve_reference", {{"referenceId", reference}});
    EXPECT_TRUE(answer.ok) << reference << ": " << answer.value.dump();
    return page_json(answer);
  }

  storage::testing::TempDir files;
};

// The locator table is read against a document of 20 lines. Ranges count from 1 and include both
// ends.
TEST(TrueSourceRecordsTest, LineLocatorsAndStoredEnumerations) {
  struct Case {
    const char* locator;
    std::optional<std::pair<std::size_t, std::size_t>> range;
  };
  using R = std::pair<std::size_t, std::size_t>;
  // An end beyond the document is cut back, so "3-700" becomes 3 to 20, but a start beyond it, as
  // in "21", is rejected. Blanks and a plus sign are tolerated and an L is accepted only in front
  // of the first number. Zero, a reversed range, a missing end and a number too large to hold all
  // give nullopt.
  const Case cases[] = {{"L12", R{12, 12}}, {"12", R{12, 12}}, {" L3-7 ", R{3, 7}}, {"3-700", R{3, 20}},
                        {"+3 - 4", R{3, 4}}, {"L3-L7", std::nullopt}, {"0-4", std::nullopt}, {"7-3", std::nullopt},
                        {"3-4-5", std::nullopt}, {"21", std::nullopt}, {"", std::nullopt}, {"L", std::nullopt},
                        {"3-", std::nullopt}, {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(true_sources::parse_line_range(c.locator, 20), c.range) << c.locator;

  EXPECT_EQ(true_sources::verdict_from_db("partially_supported"), true_sources::TrueSourceVerdict::PartiallySupported);
  // Stored values are matched exactly, so a capital letter is enough to make a verdict unknown.
  auto unknown = true_sources::verdict_from_db("Supported");
  ASSERT_FALSE(unknown.has_value());
  // display() puts the error category in front of the message; detail(), used below, gives the
  // message alone.
  EXPECT_EQ(unknown.error().display(), "业务校验失败: 未知核验状态");
  EXPECT_EQ(true_sources::kind_from_db("pdf").error().detail(), "未知真实来源类型");
  EXPECT_EQ(true_sources::mode_from_db("").error().detail(), "未知真实来源模式");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so two
  // characters keep six bytes.
  EXPECT_EQ(true_sources::truncate_chars("真实来源", 2), "真实");
}

TEST_F(TrueSourcesTest, TheBundleListsClaimsWithTheirReferencesInTheirOrder) {
  const auto file = write("notes.txt", "one\ntwo\n");
  source("src-local", "local_document", file.string(), "'" + util::sha256_hex("one\ntwo\n") + "'");
  span("sp-local", "src-local", "line", "L1", "one", true_sources::sha256_text("one"));
  // The start positions are 10, NULL and 5, so insertion order and answer order differ. The bundle
  // must list c2, c3, c1: the claim without a position first, then 5, then 10.
  claim("c1", "supported", "10");
  claim("c2", "partially_supported", "NULL");
  claim("c3", "supported", "5");
  // One span may back a claim under several relations, and each relation yields its own reference,
  // so c1 ends up with three references from two spans.
  evidence("c1", "sp-local", "supports");
  evidence("c1", "sp-local", "context");
  evidence("c1", "sp-web", "conflicts");
  evidence("c3", "sp-web", "supports");

  // A message without a run is a normal answer of null, not a fault.
  auto none = call("true_sources_get_bundle", {{"messageId", "m2"}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  auto answer = call("true_sources_get_bundle", {{"messageId", "m1"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto& bundle = answer.value;
  // The key order is part of the check, so it relies on a Json type that keeps insertion order;
  // sorted keys would put claimCount first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : bundle.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "mode", "status", "sourceCount", "claimCount", "verifiedClaimCount",
                                            "verifiedAt", "claims"}));
  EXPECT_EQ(bundle["runId"], "r1");
  EXPECT_EQ(bundle["mode"], "sourced");
  EXPECT_EQ(bundle["status"], "accepted");
  // The web source from SetUp and the local document.
  EXPECT_EQ(bundle["sourceCount"], 2);
  EXPECT_EQ(bundle["claimCount"], 3);
  // c1 and c3; a partially supported claim is not counted as verified.
  EXPECT_EQ(bundle["verifiedClaimCount"], 2);
  EXPECT_EQ(bundle["verifiedAt"], "2026-01-02 00:00:00");
  std::vector<std::string> claims;
  for (const auto& c : bundle["claims"]) claims.push_back(c["claimId"].get<std::string>());
  EXPECT_EQ(claims, (std::vector<std::string>{"c2", "c3", "c1"}));
  EXPECT_EQ(bundle["claims"][0]["verdict"], "partially_supported");
  // A claim without evidence is still listed, with an empty array.
  EXPECT_TRUE(bundle["claims"][0]["references"].empty());
  const auto& refs = bundle["claims"][2]["references"];
  ASSERT_EQ(refs.size(), 3u);
  // The conflicting reference was inserted last but is expected first. The two sp-local entries
  // look alike here, so their order between themselves is not checked.
  EXPECT_EQ(refs[0]["referenceId"], "sp-web");
  EXPECT_EQ(refs[1]["referenceId"], "sp-local");
  EXPECT_EQ(refs[2]["referenceId"], "sp-local");
  EXPECT_EQ(refs[0]["publicUrl"], "https://example.test/a");
  // For a local document the file path in the locator must not appear as a public link.
  EXPECT_TRUE(refs[1]["publicUrl"].is_null());
  EXPECT_EQ(refs[1]["kind"], "local_document");
  // Comparing the whole text pins the field names, their order and that columns left unset appear
  // as null and are not dropped.
  EXPECT_EQ(refs[0].dump(),
            R"({"referenceId":"sp-web","sourceId":"src-web","kind":"web","title":"Title src-web","publisher":null,)"
            R"("authorityLevel":"official","publishedAt":null,"effectiveAt":null,"applicableRegion":null,)"
            R"("publicUrl":"https://example.test/a","locatorKind":"page","locator":"3","excerpt":"web excerpt",)"
            R"("checkedAt":"2026-01-03 00:00:00"})");
}

// A reason with the wrong case is refused before anything is stored, and the same report sent
// twice gives two rows, since repeated feedback is not merged.
TEST_F(TrueSourcesTest, FeedbackIsCheckedAndEachReportIsARow) {
  claim("c1", "supported", "1");
  auto wrong = call("true_sources_record_feedback", {{"claimId", "c1"}, {"reason", "Other"}});
  EXPECT_EQ(fault_code(wrong), "OVX-CORE-9001");
  EXPECT_EQ(events->last_fault()["operation"], "true_sources.feedback.record");
  EXPECT_EQ(events->last_fault()["source_kind"], "validation");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM true_source_feedback"), "0");
  for (int i = 0; i < 2; ++i) {
    auto ok = call("true_sources_record_feedback", {{"claimId", "c1"}, {"reason", "source_not_supporting"}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_TRUE(ok.value.is_null());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM true_source_feedback WHERE claim_id = 'c1' AND reason = 'source_not_supporting'"), "2");
  // An unknown claim gives a storage fault, unlike the validation fault for a bad reason above.
  auto unknown = call("true_sources_record_feedback", {{"claimId", "nope"}, {"reason", "other"}});
  EXPECT_EQ(fault_code(unknown), "OVX-STORAGE-4102");
}

// The file's hash matches throughout, so each verdict here depends on the span: its locator kind,
// its line range and the hash of the lines read again.
TEST_F(TrueSourcesTest, ALocalReferenceIsReCheckedAgainstItsFileAndExcerpt) {
  const std::string text = "line one\nline two\r\nline three\n";
  const auto file = write("notes.txt", text);
  const auto body = "'" + util::sha256_hex(text) + "'";
  source("src-local", "local_document", file.string(), body);
  // Line two ends in "\r\n" in the file, yet the hash is taken over lines joined by "\n" with no
  // line end after the last. The source hash, by contrast, covers the raw bytes.
  span("sp-lines", "src-local", "line", "L2-3", "stored", true_sources::sha256_text("line two\nline three"));
  span("sp-past", "src-local", "line", "3-9", "stored", true_sources::sha256_text("line three"));
  span("sp-para", "src-local", "paragraph", "2", "stored", "x");
  span("sp-drift", "src-local", "line", "1", "stored", "not the hash");
  claim("c1", "supported", "1");
  evidence("c1", "sp-drift", "supports");

  // A web source is not checked again: the verdict is unable and the stored excerpt is returned as
  // it is.
  auto web = resolved("sp-web");
  EXPECT_EQ(web["verdict"], "unable");
  EXPECT_EQ(web["sourceChanged"], false);
  EXPECT_EQ(web["reference"]["excerpt"], "web excerpt");

  auto lines = resolved("sp-lines");
  EXPECT_EQ(lines["verdict"], "supported");
  // The excerpt comes from the file as it is now, not from the stored text, which is just
  // "stored".
  EXPECT_EQ(lines["reference"]["excerpt"], "line two\nline three");
  EXPECT_EQ(resolved("sp-past")["verdict"], "supported");
  EXPECT_EQ(resolved("sp-para")["verdict"], "unable");
  // The file is unchanged as a whole, but the line no longer fits the span's hash. That counts as
  // a changed source too, and no excerpt is shown.
  auto drift = resolved("sp-drift");
  EXPECT_EQ(drift["verdict"], "source_changed");
  EXPECT_EQ(drift["sourceChanged"], true);
  EXPECT_TRUE(drift["reference"]["excerpt"].is_null());
  // A mismatch in the excerpt alone leaves the linked claim's stored verdict as it was, unlike the
  // mismatch of the whole document in the next test.
  EXPECT_EQ(scalar("SELECT verdict FROM true_source_claims WHERE id = 'c1'"), "supported");

  // The hash fits this file as well, so the unable verdict comes from the kind of file and not
  // from a changed document.
  const auto picture = write("chart.png", "png");
  source("src-png", "local_document", picture.string(), "'" + util::sha256_hex("png") + "'");
  span("sp-png", "src-png", "line", "1", "stored", "x");
  EXPECT_EQ(resolved("sp-png")["verdict"], "unable");
}

TEST_F(TrueSourcesTest, AChangedMissingOrOversizedDocumentIsReportedAsSuch) {
  const auto file = write("changed.txt", "new text");
  // With no stored body hash the document counts as changed, even though the span's hash fits the
  // present text.
  source("src-nohash", "local_document", file.string(), "NULL");
  span("sp-nohash", "src-nohash", "line", "1", "old", true_sources::sha256_text("new text"));
  claim("c1", "supported", "1");
  claim("c2", "supported", "2");
  evidence("c1", "sp-nohash", "context");
  auto changed = resolved("sp-nohash");
  EXPECT_EQ(changed["verdict"], "source_changed");
  EXPECT_EQ(changed["sourceChanged"], true);
  EXPECT_TRUE(changed["reference"]["excerpt"].is_null());
  // Resolving also writes to the database: the claim linked to the span gets the new verdict and a
  // reason, and a mere context relation is enough. The unlinked claim c2 of the same run stays
  // untouched.
  EXPECT_EQ(scalar("SELECT verdict || '/' || reason_code FROM true_source_claims WHERE id = 'c1'"), "source_changed/source_changed");
  EXPECT_EQ(scalar("SELECT verdict || '/' || IFNULL(reason_code, '-') FROM true_source_claims WHERE id = 'c2'"), "supported/-");

  source("src-gone", "local_document", (files.path() / "gone.txt").string(), "'x'");
  span("sp-gone", "src-gone", "line", "1", "old", "x");
  // A file that is gone is a fault, not a verdict, so the call itself fails.
  auto gone = call("true_sources_resolve_reference", {{"referenceId", "sp-gone"}});
  EXPECT_EQ(fault_code(gone), "OVX-FILE-4002");
  EXPECT_EQ(events->last_fault()["operation"], "true_sources.reference.resolve");

  fs::create_directories(files.path() / "folder");
  source("src-dir", "local_document", (files.path() / "folder").string(), "'x'");
  span("sp-dir", "src-dir", "line", "1", "old", "x");
  // A folder exists but cannot be read as a document, so it gives a verdict and no fault.
  EXPECT_EQ(resolved("sp-dir")["verdict"], "unable");

  const auto big = write("big.txt", "");
  // One byte more than 50 MiB (50 * 1024 * 1024 = 52,428,800). Resizing makes the file that long
  // without writing the content from memory.
  fs::resize_file(big, 52'428'801);
  source("src-big", "local_document", big.string(), "NULL");
  span("sp-big", "src-big", "line", "1", "old", "x");
  claim("c3", "supported", "3");
  evidence("c3", "sp-big", "supports");
  // This source has no body hash either, which gave source_changed for the small file above. The
  // unable verdict therefore shows that size is decided first, and the linked claim keeps its
  // verdict.
  EXPECT_EQ(resolved("sp-big")["verdict"], "unable");
  EXPECT_EQ(scalar("SELECT verdict FROM true_source_claims WHERE id = 'c3'"), "supported");

  EXPECT_EQ(fault_code(call("true_sources_resolve_reference", {{"referenceId", "nope"}})), "OVX-STORAGE-4102");
}

}  // namespace
}  // namespace orvane::testing
