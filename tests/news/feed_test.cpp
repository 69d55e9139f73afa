/*
 * Checks the path from raw feed text to the answer of the get_ai_news command. The plain tests
 * cover the steps on their own: cleaning text, reading RSS and Atom entries, shortening summaries
 * and parsing dates. The command tests put a feed list into the shared state, serve the feeds from
 * a fake HTTP service and call the command through the dispatcher. There the entries of all feeds
 * are merged, stripped of repeated links, sorted newest first and cut to a fixed number. A failing
 * feed costs a warning, and the command itself fails when no feed delivers.
 */
#include <gtest/gtest.h>

#include "commands/auth_test_support.hpp"
#include "news/feed.hpp"
#include "fakes/fake_service.hpp"
#include "ipc/dispatch_harness.hpp"

namespace orvane::news {
namespace {

TEST(NewsTextTest, CleanTextDecodesAndFlattens) {
  struct Case {
    std::string_view raw, clean;
  };
  // Hex 4E2D and decimal 20013 are the same character. A surrogate, a reference without valid
  // digits and a value above 10FFFF are left as written. Tags are removed before entities are
  // decoded, so an escaped script tag survives as visible text. A doubly escaped less-than sign is
  // decoded fully, while a doubly escaped ampersand loses one level. A removed tag leaves a gap,
  // which keeps one and two apart, and runs of white space, the ideographic space included, shrink
  // to one blank.
  const Case cases[] = {
      {"&#x4E2D;&#20013;", "中中"},
      {"&#xD800; &#x; &#12a; &#x110000;", "&#xD800; &#x; &#12a; &#x110000;"},
      {"<![CDATA[<b>Bold</b>  news]]>", "Bold news"},
      {"a&amp;lt;b &amp;amp; c", "a<b &amp; c"},
      {"&lt;script&gt; x", "<script> x"},
      {"&quot;q&quot; &#39;s&#39;&nbsp;end", "\"q\" 's' end"},
      {"  line\n\tbreaks \u3000 too ", "line breaks too"},
      {"<p>one</p><p>two</p>", "one two"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.raw), c.clean) << c.raw;
}

TEST(NewsTextTest, FeedEntriesFromRssAndAtom) {
  // Just the first item is usable. The others lack a title or a link, or their link has a scheme
  // that is not a web address; the blank before the data link must not hide its scheme.
  const std::string rss =
      "<rss><channel><title>Feed</title>"
      "<item><title>First</title><link>https://a.test/1</link><pubDate>Tue, 02 Jan 2024 04:00:00 GMT</pubDate>"
      "<description><![CDATA[<p>Summary &amp; more</p>]]></description></item>"
      "<item><title><![CDATA[]]></title><link>https://a.test/empty</link></item>"
      "<item><title>No link</title></item>"
      "<item><title>Script</title><link>javascript:alert(1)</link></item>"
      "<item><title>Data</title><link> data:text/html,x</link></item>"
      "</channel></rss>";
  auto items = parse_feed_items("Src", rss);
  ASSERT_EQ(items.size(), 1u);
  // The source is the label passed in, not the channel's own title, and the date stays as the feed
  // wrote it.
  EXPECT_EQ(items[0], (AiNewsItem{"First", "Src", "Tue, 02 Jan 2024 04:00:00 GMT", "Summary & more", "https://a.test/1"}));

  // Atom keeps its link in an attribute, where the escaped ampersand must be decoded as well, and
  // its date in updated. The summary is taken here from the encoded content.
  const std::string atom =
      "<feed xmlns='http://www.w3.org/2005/Atom'><entry><title type='html'>Atom one</title>"
      "<link rel='alternate' href='https://b.test/x?a=1&amp;b=2'/><updated>2024-01-02T05:00:00Z</updated>"
      "<content:encoded>Body</content:encoded></entry></feed>";
  items = parse_feed_items("Atom", atom);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].url, "https://b.test/x?a=1&b=2");
  EXPECT_EQ(items[0].published_at, "2024-01-02T05:00:00Z");
  EXPECT_EQ(items[0].summary, "Body");
  // The dumped text pins the names and the order of the keys in the answer.
  EXPECT_EQ(to_answer(items[0]).dump(),
            R"({"title":"Atom one","source":"Atom","publishedAt":"2024-01-02T05:00:00Z","summary":"Body",)"
            R"("url":"https://b.test/x?a=1&b=2"})");
}

TEST(NewsTextTest, SummaryIsCutAfter180Characters) {
  auto item_with = [](const std::string& summary) {
    return "<item><title>T</title><link>https://x.test/</link><description>" + summary + "</description></item>";
  };
  // Exactly 180 characters stay whole. 179 letters, a blank and a c make 181, so the cut falls
  // after the blank, which is dropped before the dots. The last case counts characters and not
  // bytes: 181 characters of three bytes each are cut at byte 540, never inside a character.
  std::string exact(180, 'a');
  EXPECT_EQ(parse_feed_items("S", item_with(exact)).at(0).summary, exact);
  std::string spaced = std::string(179, 'b') + " c";
  EXPECT_EQ(parse_feed_items("S", item_with(spaced)).at(0).summary, std::string(179, 'b') + "...");
  std::string wide;
  for (int i = 0; i < 181; ++i) wide += "中";
  auto cut = parse_feed_items("S", item_with(wide)).at(0).summary;
  EXPECT_EQ(cut, wide.substr(0, 180 * 3) + "...");
}

TEST(NewsTextTest, TimestampsOfBothFormats) {
  // 1704168000 is 2 January 2024, 04:00 UTC. The second form has neither weekday nor seconds, and
  // its 05:00 at +0100 is the same moment.
  EXPECT_EQ(parse_timestamp("Tue, 02 Jan 2024 04:00:00 GMT"), 1704168000);
  EXPECT_EQ(parse_timestamp("2 Jan 2024 05:00 +0100"), 1704168000);
  EXPECT_EQ(parse_timestamp("Tue, 02 Jan 2024 04:00:00 -0000"), 1704168000);
  EXPECT_EQ(parse_timestamp("2024-01-02T05:00:00Z"), 1704171600);
  EXPECT_EQ(parse_timestamp("2024-01-02T06:00:00+01:00"), 1704171600);
  // Zero stands for an unreadable date. 2 January 2024 was a Tuesday, so a date that claims Monday
  // is refused and not corrected.
  for (const char* bad : {"yesterday", "Mon, 02 Jan 2024 04:00:00 GMT", "32 Jan 2024 04:00:00 GMT", ""})
    EXPECT_EQ(parse_timestamp(bad), 0) << bad;
  EXPECT_EQ(parse_timestamp(std::nullopt), 0);
}

// Builds a feed from title, link and date. Nothing is escaped, so the values must not contain
// markup characters.
std::string rss(std::initializer_list<std::tuple<std::string, std::string, std::string>> items) {
  std::string out = "<rss><channel>";
  for (const auto& [title, url, date] : items)
    out += "<item><title>" + title + "</title><link>" + url + "</link><pubDate>" + date + "</pubDate></item>";
  return out + "</channel></rss>";
}

class NewsCommandTest : public ::testing::Test {
 protected:
  // The log sink is installed for one test at a time; TearDown installs an empty list so that
  // later log lines do not reach this test's events.
  void SetUp() override { logging::install(logging::Filter::parse_or_default("info"), {events}); }
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  // Must be called before the command, which takes its feeds and the time limit from the state.
  void use_feeds(std::vector<FeedSource> feeds, std::chrono::milliseconds timeout = kFeedTimeout) {
    harness.state.manage<FeedList>(std::make_shared<FeedList>(FeedList{std::move(feeds), timeout}));
  }

  // The order of these members matters: the fake service runs on the harness's executor, so it is
  // built after the harness and destroyed before it.
  testing::DispatchHarness harness;
  std::shared_ptr<testing::EventLog> events = std::make_shared<testing::EventLog>();
  fakes::FakeService feeds{harness.runtime().executor()};
};

TEST_F(NewsCommandTest, GoodFeedSurvivesThreeFailingOnes) {
  // Each feed waits 8 s at most; here 1 s, and the slow feed answers after 5.
  EXPECT_EQ(FeedList{}.timeout, std::chrono::seconds(8));
  feeds.on("GET", "/good",
           {.body = rss({{"Old", "https://n.test/old", "Mon, 01 Jan 2024 00:00:00 GMT"},
                         {"Undated", "https://n.test/undated", "someday"},
                         {"New", "https://n.test/new", "2024-01-03T00:00:00Z"}})});
  feeds.on("GET", "/missing", {.status = 404, .body = "gone"});
  feeds.on("GET", "/slow", {.body = rss({{"Late", "https://n.test/late", ""}}), .delay = std::chrono::seconds(5)});
  // One byte above the limit is enough to make the feed fail.
  feeds.on("GET", "/huge", {.body = std::string(kMaxFeedBytes + 1, 'x')});
  use_feeds({{"Slow", feeds.url("/slow")},
             {"Missing", feeds.url("/missing")},
             {"Good", feeds.url("/good")},
             {"Huge", feeds.url("/huge")}},
            std::chrono::seconds(1));

  auto answer = harness.call("get_ai_news");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "unknown");
  std::vector<std::string> titles;
  for (const auto& item : answer->value) {
    titles.push_back(item["title"].get<std::string>());
    EXPECT_EQ(item["source"], "Good");
  }
  // Both date formats are compared as times, and the unreadable date counts as zero, which puts
  // Undated last without dropping it.
  EXPECT_EQ(titles, (std::vector<std::string>{"New", "Old", "Undated"}));

  // The warnings follow the order of the feed list, not the order in which the feeds failed: Slow
  // comes first although it needs the full second to time out.
  auto warnings = events->with_message("AI 新闻源抓取失败");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].fields["source"], "Slow");
  EXPECT_EQ(warnings[1].fields["source"], "Missing");
  EXPECT_EQ(warnings[1].fields["error"], "HTTP 404 Not Found");
  EXPECT_EQ(warnings[2].fields["source"], "Huge");
}

TEST_F(NewsCommandTest, DuplicatesKeepTheFirstFeedsEntryAndTwelveAreKept) {
  std::string many = "<rss>";
  // Makes thirty items, Item 10 of 1 January to Item 39 of 30 January. Item 39 shares its link
  // with feed A's entry, which is listed first and therefore kept, with its older date. So Item 38
  // leads the answer, the twelve end at Item 27, and A's entry falls off the end. Removing
  // duplicates after the cut would give another result.
  for (int i = 10; i < 40; ++i)
    many += "<item><title>Item " + std::to_string(i) + "</title><link>https://n.test/" + std::to_string(i) +
            "</link><pubDate>" + std::to_string(i - 9) + " Jan 2024 00:00:00 GMT</pubDate></item>";
  many += "</rss>";
  feeds.on("GET", "/a", {.body = rss({{"From A", "https://n.test/39", "Mon, 01 Jan 2024 00:00:00 GMT"}})});
  feeds.on("GET", "/b", {.body = many});
  feeds.on("GET", "/empty", {.body = "<html>no feed here</html>"});
  use_feeds({{"A", feeds.url("/a")}, {"B", feeds.url("/b")}, {"Empty", feeds.url("/empty")}});

  auto answer = harness.call("get_ai_news");
  ASSERT_TRUE(answer && answer->ok);
  ASSERT_EQ(answer->value.size(), kMaxItems);
  EXPECT_EQ(answer->value[0]["title"], "Item 38");
  for (const auto& item : answer->value) EXPECT_NE(item["url"], "https://n.test/39") << "the later copy of A's link";
  bool has_a = false;
  for (const auto& item : answer->value) has_a = has_a || item["source"] == "A";
  EXPECT_FALSE(has_a) << "A's entry is older than the newest twelve";
  EXPECT_TRUE(events->with_message("AI 新闻源抓取失败").empty()) << "a document without entries is no failure";
}

TEST_F(NewsCommandTest, NothingLeftIsAPlainText) {
  feeds.on("GET", "/missing", {.status = 500});
  use_feeds({{"Missing", feeds.url("/missing")}});
  auto answer = harness.call("get_ai_news");
  ASSERT_TRUE(answer.has_value());
  // The call itself is answered, but as a failure whose value is a bare string and not an object.
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "固定 AI 新闻源暂时都不可用");
}

TEST(NewsFeedTableTest, FourPublicFeedsInOrder) {
  // The order is part of the behaviour, since the earlier feed wins when two carry the same link.
  auto feeds = default_feeds();
  std::vector<std::string> labels;
  for (const auto& f : feeds) {
    labels.push_back(f.label);
    EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"OpenAI", "Google Research", "MIT News", "Hugging Face"}));
}

}  // namespace
}  // namespace orvane::news
