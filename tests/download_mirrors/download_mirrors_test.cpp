// Candidate lists and the candidate fetch against two loopback update hosts
// (mirror and primary), with the diagnostic events as the log receives them.
#include <gtest/gtest.h>

#include "download_mirrors/download_mirrors.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_update_host.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace dm = orvane::download_mirrors;
using orvane::fakes::block_on;
using orvane::fakes::FakeUpdateHost;
using orvane::testing::ScopedEnv;
using namespace std::chrono_literals;

// The smallest record that can fail to parse, used to drive the JSON variant of the candidate
// fetch.
struct MirrorTestRecord {
  std::string name;
};

// Must stay in the namespace of MirrorTestRecord: the fetch template comes from a header included
// earlier and can find this overload only through its argument's type. The presence check comes
// first because indexing a const JSON object requires the key to exist. The error text returns at
// the end of the parse failure checked in the last test.
orvane::Result<void> read_json(const nlohmann::json& value, MirrorTestRecord& out) {
  if (!value.contains("name") || !value["name"].is_string())
    return orvane::fail(orvane::OrvaneError::serialization("missing field `name`"));
  out.name = value["name"].get<std::string>();
  return {};
}

// The primary host comes first and the mirror second, the reverse of the order in which candidates
// are tried.
const dm::UpdateHosts kMirrorHosts{"https://update.example.com", "https://cn.update.example.com"};

TEST(DownloadMirrorCandidates, ManifestAndArtifactListsPutTheMirrorFirst) {
  {
    // The braces end each override before the next one starts, so the unset and the empty case do
    // not mix.
    ScopedEnv unset{"ORVANE_TEST_MANIFEST_VAR", std::nullopt};
    EXPECT_EQ(dm::manifest_url_candidates(kMirrorHosts, "ORVANE_TEST_MANIFEST_VAR", "/hot-content/latest.json"),
              (std::vector<std::string>{"https://cn.update.example.com/hot-content/latest.json",
                                        "https://update.example.com/hot-content/latest.json"}));
    // When both hosts are equal the two candidates collapse into one, so the same URL is not tried
    // twice.
    const dm::UpdateHosts same{"https://u.example.com", "https://u.example.com"};
    EXPECT_EQ(dm::manifest_url_candidates(same, "ORVANE_TEST_MANIFEST_VAR", "/a.json"),
              (std::vector<std::string>{"https://u.example.com/a.json"}));
  }
  {
    // A variable that is set but empty still counts as an override: the list holds one empty
    // string, not the two host URLs.
    ScopedEnv empty{"ORVANE_TEST_MANIFEST_VAR", ""};
    EXPECT_EQ(dm::manifest_url_candidates(kMirrorHosts, "ORVANE_TEST_MANIFEST_VAR", "/x"), (std::vector<std::string>{""}));
  }

  struct Case {
    std::string url;
    std::vector<std::string> expected;
  };
  // A mirror candidate appears only for https on the primary host at the default port. An explicit
  // :443 qualifies, while :8443 and plain http do not. The mirror URL keeps the query but loses
  // the fragment and the :443; the original URL follows untouched. Anything else, even text that
  // is no URL, comes back as the single candidate.
  const std::vector<Case> cases = {
      {"https://update.example.com/pkg/a.tgz?q=1#f",
       {"https://cn.update.example.com/pkg/a.tgz?q=1", "https://update.example.com/pkg/a.tgz?q=1#f"}},
      {"https://update.example.com:443/a.tgz", {"https://cn.update.example.com/a.tgz", "https://update.example.com:443/a.tgz"}},
      {"https://update.example.com:8443/a.tgz", {"https://update.example.com:8443/a.tgz"}},
      {"http://update.example.com/a.tgz", {"http://update.example.com/a.tgz"}},
      {"https://cn.update.example.com/a.tgz", {"https://cn.update.example.com/a.tgz"}},
      {"https://other.example.com/a.tgz", {"https://other.example.com/a.tgz"}},
      {"not a url", {"not a url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dm::artifact_url_candidates(kMirrorHosts, c.url), c.expected) << c.url;

  // The first occurrence keeps its place: b, a, b, c, a becomes b, a, c.
  EXPECT_EQ(dm::dedupe({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

class DownloadMirrorFetchTest : public ::testing::Test {
 protected:
  // Blocks until the whole candidate list has been worked through. The default expectation sets no
  // size and no check, so a complete body of any content passes.
  std::expected<std::string, dm::FetchFailure> fetch(std::vector<std::string> candidates,
                                                     dm::ByteExpectation expectation = {}) {
    return block_on(rt, dm::fetch_bytes_from_candidates(client, std::move(candidates), 5s, std::move(expectation)));
  }

  // Declared before the two hosts because they are built from its executor.
  orvane::runtime::Runtime rt{2};
  orvane::http::Client client;
  FakeUpdateHost mirror{rt.executor()};
  FakeUpdateHost primary{rt.executor()};
  // A proxy set in the developer's environment would receive the loopback requests instead of the
  // fake hosts, so both variables are removed for the life of the fixture.
  ScopedEnv no_proxy{"http_proxy", std::nullopt};
  ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  std::shared_ptr<orvane::testing::LogCapture> logs = orvane::testing::capture_logs();
};

TEST_F(DownloadMirrorFetchTest, FailedCandidatesFallThroughInOrderAndTheEventsCarryTheirFields) {
  mirror.status("/a.tgz", 404);
  primary.serve("/a.tgz", "good bytes");
  auto got = fetch({mirror.base() + "/a.tgz", primary.base() + "/a.tgz"});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "good bytes");
  auto starts = logs->with_message("诊断下载候选开始");
  // Two starts but one completion: the 404 candidate is logged as started and does not finish.
  // Indexes count from zero, so the second of two candidates carries "1".
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].text("candidate_index"), "1");
  EXPECT_EQ(starts[1].text("candidate_count"), "2");
  auto done = logs->with_message("诊断下载候选完成");
  ASSERT_EQ(done.size(), 1u);
  // Names are compared as an ordered list, so adding, renaming or moving a field of this event
  // fails here.
  std::vector<std::string> names;
  for (const auto& [name, value] : done[0].fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"download_url", "candidate_index", "status", "http_version",
                                             "content_length", "bytes_received", "chunk_count", "elapsed_ms"}));
  EXPECT_EQ(done[0].text("http_version"), "HTTP/1.1");
  EXPECT_EQ(done[0].text("content_length"), "10");
  EXPECT_EQ(done[0].text("bytes_received"), "10");
  EXPECT_TRUE(logs->with_message("诊断下载长度不匹配").empty());

  // A body cut short is a length mismatch (not curl's own wording), then the next.
  mirror.serve_cut_short("/b.tgz", std::string(1000, 'x'));
  // The primary answers with an empty chunked body, which carries no length to compare against.
  primary.serve_chunked("/b.tgz", "");
  got = fetch({mirror.base() + "/b.tgz", primary.base() + "/b.tgz"});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "");  // chunked, no length: any size, zero included
  // The capture holds events from the whole test. The first fetch logged no mismatch, so the
  // single one found here belongs to the body that was cut short.
  auto mismatches = logs->with_message("诊断下载长度不匹配");
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].text("content_length"), "1000");

  // Every candidate fails: one entry per candidate, in order.
  got = fetch({mirror.base() + "/b.tgz", primary.base() + "/missing", "http://127.0.0.1:1/x"});
  ASSERT_FALSE(got);
  const std::string& text = got.error().text;
  // Entries have the form "url: reason" and are joined with "; ". The mirror announced 1000 bytes
  // and delivered 500, while the primary has no route for /missing.
  EXPECT_TRUE(text.starts_with(mirror.base() + "/b.tgz: length mismatch: expected 1000, received 500; " +
                               primary.base() + "/missing: status failed: ")) << text;
  EXPECT_NE(text.find("; http://127.0.0.1:1/x: request failed: "), std::string::npos) << text;
  // A body shorter than its announced length is a transfer failure, not a refusal; no expectation
  // was passed that could refuse anything.
  EXPECT_FALSE(got.error().refusal);

  // An empty list is a failure with an empty text, not a success without bytes.
  got = fetch({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "");
}

TEST_F(DownloadMirrorFetchTest, AnExpectedSizeAndCheckRefuseABadMirrorAndTheGoodPrimaryWins) {
  const std::string good = "the real package";
  // Sixteen bytes like the real package, so the size test passes and only the check can reject it.
  mirror.serve("/p.tgz", std::string(good.size(), 'z'));  // right length, other bytes
  primary.serve("/p.tgz", good);
  mirror.serve("/long.tgz", good + "more");
  dm::ByteExpectation expectation;
  expectation.size = good.size();
  expectation.too_long = "too long";
  // An empty optional accepts the bytes; a text rejects them and becomes the refusal. It captures
  // good by reference, which holds because every fetch finishes inside this test.
  expectation.check = [&](std::string_view bytes) -> std::optional<std::string> {
    if (bytes != good) return std::string("digest differs");
    return std::nullopt;
  };
  auto got = fetch({mirror.base() + "/p.tgz", primary.base() + "/p.tgz"}, expectation);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, good);

  // The long body has 16 + 4 = 20 bytes and fails on size, the other one on the check. The text
  // lists both, while the refusal keeps just the first.
  got = fetch({mirror.base() + "/long.tgz", mirror.base() + "/p.tgz"}, expectation);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, mirror.base() + "/long.tgz: length mismatch: expected 16, received 20; " + mirror.base() +
                                  "/p.tgz: verification failed: digest differs");
  // The first refusal: the longer body's.
  EXPECT_EQ(got.error().refusal.value_or(""), "too long");

  // With a single bad candidate the refusal is the check's own words, without the URL or the
  // "verification failed" prefix found in the text.
  got = fetch({mirror.base() + "/p.tgz"}, expectation);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().refusal.value_or(""), "digest differs");

  // Bad bytes still say so when another candidate delivered nothing.
  got = fetch({mirror.base() + "/p.tgz", primary.base() + "/missing"}, expectation);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().refusal.value_or(""), "digest differs");
  // The failed status is added to the text but does not replace the refusal left by the earlier
  // candidate.
  EXPECT_NE(got.error().text.find("/missing: status failed: "), std::string::npos) << got.error().text;
}

TEST_F(DownloadMirrorFetchTest, ALateMirrorTimesOutAndRecordsFallThroughToParseFailures) {
  // The mirror holds its answer for 3 s against a limit of 1 s. The primary still gets its turn
  // afterwards, so the limit is not one budget for the whole list.
  mirror.serve_late("/slow.tgz", "late", 3s);
  primary.serve("/slow.tgz", "fast");
  std::vector<std::string> slow = {mirror.base() + "/slow.tgz", primary.base() + "/slow.tgz"};
  dm::ByteExpectation none;
  // Calls the function directly because the fixture's helper fixes the limit at 5 s.
  auto got = block_on(rt, dm::fetch_bytes_from_candidates(client, std::move(slow), 1s, std::move(none)));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "fast");
  auto failed_reads = logs->with_message("诊断下载响应体读取失败");
  EXPECT_TRUE(failed_reads.empty());  // a head that never came is a request failure

  // Valid JSON without the needed field. A record that does not parse counts as a failed
  // candidate, so the primary is asked next.
  mirror.serve("/r.json", R"({"other":1})");
  primary.serve("/r.json", R"({"name":"n"})");
  std::vector<std::string> records = {mirror.base() + "/r.json", primary.base() + "/r.json"};
  auto record = block_on(rt, dm::fetch_json_from_candidates<MirrorTestRecord>(client, std::move(records), 5s));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->name, "n");

  std::vector<std::string> bad = {mirror.base() + "/r.json"};
  record = block_on(rt, dm::fetch_json_from_candidates<MirrorTestRecord>(client, std::move(bad), 5s));
  ASSERT_FALSE(record);
  // The JSON variant returns its error as plain text, in the same "url: reason" form and ending
  // with the message from read_json.
  EXPECT_EQ(record.error(), mirror.base() + "/r.json: parse failed: missing field `name`");
}

}  // namespace
