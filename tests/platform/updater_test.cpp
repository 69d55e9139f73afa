// The updater against a loopback feed with real minisign signatures: version
// order, feed reading, endpoint fallback, download events and their order,
// short bodies and bad signatures; then the installer on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "fakes/fake_update_feed.hpp"
#include "fakes/minisign_signer.hpp"
#include "http/client.hpp"
#include "platform/update_installer.hpp"
#include "platform/updater.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::platform::updater {
namespace {

namespace fs = std::filesystem;
using fakes::FakeUpdateFeed;
using platform_node_runtime::testing::dir;
using platform_node_runtime::testing::file;
using platform_node_runtime::testing::read_text;
using platform_node_runtime::testing::tar_gz;
using platform_node_runtime::testing::write_text;
using storage::testing::run_task;
using storage::testing::TempDir;

// Three layers are tested around one running version: plain functions that order versions and read
// feed text, an Updater driven through check, download and take, and the installer on a temporary
// folder. A download needs an earlier check that found something newer, and the package can be
// taken only once its signature has verified. The installer tests build their own archives and do
// not go through the Updater. The running version is a pre-release, so 0.5.1 without a suffix
// already counts as newer.
constexpr const char* kRunning = "0.5.1-rc.18";

TEST(UpdaterVersionTest, OrderOfVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // -1, 0, 1
  };
  // Numeric identifiers compare as numbers, so rc.9 is below rc.18 although its text would sort
  // above. With equal leading identifiers the shorter list is lower (alpha before alpha.1), a
  // numeric identifier is below a word, and build metadata after the plus takes no part.
  const Case cases[] = {
      {"0.5.1-rc.18", kRunning, 0},  {"0.5.1-rc.9", kRunning, -1}, {"0.5.1-rc.19", kRunning, 1},
      {"0.5.1", kRunning, 1},        {"0.5.0", kRunning, -1},      {"0.6.0-alpha", "0.6.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0}, {"0.10.0", "0.9.9", 1},
  };
  for (const auto& c : cases) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a;
    // Only the sign is compared, so the function may return any negative or positive number.
    EXPECT_EQ(*order < 0 ? -1 : (*order > 0 ? 1 : 0), c.order) << c.a << " vs " << c.b;
  }
  // Malformed versions give no order at all: a missing part, a leading zero, an empty suffix or
  // identifier, a leading letter, empty text and a character outside ASCII.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-a..b", "v1.2.3", "", "1.2.3-ü"})
    EXPECT_FALSE(compare_versions(bad, kRunning)) << bad;
}

TEST(UpdaterFeedTest, ReadsOnlyNewerVersionsWithHttpsPackages) {
  auto feed = [](const std::string& version, const std::string& url) {
    return R"({"version":")" + version + R"(","notes":"修复","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":"dGV4dA=="}}})";
  };
  auto newer = read_feed(feed("0.6.0", "https://h/p.tar.gz"), kRunning, false);
  // The result has two levels: the outer one says the feed was readable, the inner one whether it
  // offers something newer. An equal version is therefore a success with an empty inside.
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.6.0");
  EXPECT_EQ((*newer)->notes, "修复");
  // The feed carries the signature in base64, and read_feed hands it back decoded.
  EXPECT_EQ((*newer)->signature, "text");
  auto same = read_feed(feed(kRunning, "https://h/p.tar.gz"), kRunning, false);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Here the outer level must fail, which lets the updater tell an unusable feed from one with
  // nothing new.
  const std::pair<const char*, std::string> refused[] = {
      {"plain http package", feed("0.6.0", "http://h/p.tar.gz")},
      {"loopback http without the test setting", feed("0.6.0", "http://127.0.0.1:1/p.tar.gz")},
      {"no version", R"({"platforms":{}})"},
      {"not a version", feed("latest", "https://h/p.tar.gz")},
      {"only another platform", R"({"version":"0.6.0","platforms":{"macos-arm64":{"url":"https://h","signature":"eA=="}}})"},
      {"signature not base64", R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://h","signature":"!"}}})"},
      {"not JSON", "<html>"},
  };
  for (const auto& [what, body] : refused) EXPECT_FALSE(read_feed(body, kRunning, false)) << what;
  // The same loopback package address refused in the table above passes once the last argument is
  // true.
  EXPECT_TRUE(read_feed(feed("0.6.0", "http://127.0.0.1:1/p.tar.gz"), kRunning, true));
  const std::pair<std::string_view, bool> loopback[] = {
      {"http://127.0.0.1", true},           {"http://127.0.0.1/x", true},     {"http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1.evil/x", false},   {"http://127.0.0.1:1@evil/x", false}, {"http://127.0.0.1@evil/x", false},
      {"http://127.0.0.1:/x", false},       {"http://127.0.0.1:80x/x", false},
  };
  for (const auto& [url, admitted] : loopback) EXPECT_EQ(admitted_url(url, true), admitted) << url;
}

class UpdaterDownloadTest : public ::testing::Test {
 protected:
  // The updater gets the fixture signer's public key, so a package signed by any other
  // MinisignSigner has to fail verification.
  Updater updater_for(std::vector<std::string> endpoints) {
    return Updater(Settings{std::move(endpoints), signer.public_key_base64(), true}, kRunning,
                   std::make_shared<http::Client>());
  }

  struct Outcome {
    std::expected<void, Failure> result;
    std::vector<DownloadEvent> events;
  };
  // Events are returned beside the result even on failure, so a test can see how far a download
  // came. The callback holds a reference to the local vector, which works because run_task
  // finishes the download before this method returns.
  Outcome download(Updater& updater) {
    std::vector<DownloadEvent> events;
    auto result = run_task(rt, updater.download([&](const DownloadEvent& e) { events.push_back(e); }));
    return {result, events};
  }

  TempDir tmp;
  // The key folder lies inside tmp, so tmp must stay declared above the signer: members are built
  // in this order and destroyed in reverse.
  orvane::testing::MinisignSigner signer{tmp.path() / "keys"};
  runtime::Runtime rt{2};
  // Built once, so the bytes that are signed, served and compared are the same string.
  const std::string package = tar_gz({file("orvane", "#!/bin/sh\n", 0755), file("orvane-window.so", "m"), dir("resources"),
                                      file("resources/a.txt", std::string(5000, 'a'))});
};

TEST_F(UpdaterDownloadTest, EventsInOrderAndTheVerifiedBytesKept) {
  for (auto body : {FakeUpdateFeed::Body::WithLength, FakeUpdateFeed::Body::Chunked}) {
    FakeUpdateFeed feed(rt.executor());
    feed.offer("0.5.1", "notes", package, signer.sign(package), body);
    auto updater = updater_for({feed.feed_url()});
    auto found = run_task(rt, updater.check());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.5.1");

    auto [result, events] = download(updater);
    ASSERT_TRUE(result) << result.error().detail;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEventKind::Started);
    EXPECT_EQ(events.back().kind, DownloadEventKind::Finished);
    // A chunked body does not announce its size, so Started can carry a length only in the other
    // case.
    if (body == FakeUpdateFeed::Body::WithLength) EXPECT_EQ(events.front().length, package.size());
    else EXPECT_EQ(events.front().length, std::nullopt);
    std::uint64_t sum = 0;
    // Skips the first and last event. Writing i + 1 < size() avoids a subtraction that would wrap
    // around on an empty list. Each Progress carries the size of its own piece and not a running
    // total, so the sum must equal the package size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEventKind::Progress);
      sum += events[i].length.value_or(0);
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(updater.take_verified_package(), package);
    EXPECT_EQ(updater.take_verified_package(), std::nullopt) << "taken once";
  }
}

TEST_F(UpdaterDownloadTest, CutShortAndBadSignaturesFailAtTheirStep) {
  struct Case {
    const char* what;
    FakeUpdateFeed::Body body;
    std::string signature;
    Step step;
    // Whether Finished is the last event. It reports the end of the transfer, not a good
    // signature: a Verify failure comes after it, a body cut short never reaches it.
    bool finished;
  };
  const Case cases[] = {
      {"body cut short", FakeUpdateFeed::Body::CutShort, signer.sign(package), Step::Download, false},
      {"signature of other bytes", FakeUpdateFeed::Body::WithLength, signer.sign(package + "x"), Step::Verify, true},
      {"signature by another key", FakeUpdateFeed::Body::WithLength,
       orvane::testing::MinisignSigner(tmp.path() / "other").sign(package), Step::Verify, true},
  };
  for (const auto& c : cases) {
    FakeUpdateFeed feed(rt.executor());
    feed.offer("0.6.0", "", package, c.signature, c.body);
    auto updater = updater_for({feed.feed_url()});
    // The check succeeds even for the bad signatures, since they can only be judged against the
    // package bytes.
    ASSERT_TRUE(run_task(rt, updater.check()));
    auto [result, events] = download(updater);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().step, c.step) << c.what;
    // The emptiness test comes first because back() on an empty vector is undefined.
    EXPECT_EQ(!events.empty() && events.back().kind == DownloadEventKind::Finished, c.finished) << c.what;
    // Bytes that failed verification are not handed out, even though they arrived in full.
    EXPECT_EQ(updater.take_verified_package(), std::nullopt) << c.what;
  }
}

TEST_F(UpdaterDownloadTest, EndpointsTriedInOrder) {
  FakeUpdateFeed broken(rt.executor());
  broken.feed_status(500);
  FakeUpdateFeed good(rt.executor());
  good.offer("0.6.0", "", package, signer.sign(package));
  FakeUpdateFeed current(rt.executor());
  current.offer(kRunning, "", package, signer.sign(package));

  // One first endpoint is a port on which this test starts no server, the other answers with
  // status 500. Both failures must lead on to the second endpoint.
  for (const auto& first : {std::string("http://127.0.0.1:9/channels/linux-x86_64/latest.json"), broken.feed_url()}) {
    auto updater = updater_for({first, good.feed_url()});
    auto found = run_task(rt, updater.check());
    ASSERT_TRUE(found && *found) << first;
    EXPECT_TRUE(download(updater).result) << first;
  }
  // A valid feed offering just the running version ends the search, although the endpoint behind
  // it has 0.6.0.
  auto nothing_newer = updater_for({current.feed_url(), good.feed_url()});
  auto none = run_task(rt, nothing_newer.check());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "the first valid feed decides";
  EXPECT_FALSE(download(nothing_newer).result) << "nothing checked, nothing to download";

  // With no usable endpoint the check itself fails, unlike the empty success above.
  auto all_down = updater_for({broken.feed_url(), "https://127.0.0.1:9/x", "ftp://h/x"});
  auto failed = run_task(rt, all_down.check());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, Step::Check);
}

// The app folder sits alone inside tmp, so whatever the installer creates beside it, such as a
// staging folder or the previous copy, shows up in a listing of tmp.
class UpdateInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(app / "orvane", "old");
    ::chmod((app / "orvane").c_str(), 0755);
    write_text(app / "resources" / "r.txt", "old resource");
  }
  bool unchanged() const {
    return read_text(app / "orvane") == "old" && read_text(app / "resources" / "r.txt") == "old resource";
  }
  bool only_app_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, but comparing with a single name needs no sorting: any extra
    // entry makes the lists differ.
    return names == std::vector<std::string>{"app"};
  }
  TempDir tmp;
  fs::path app = tmp.path() / "app";
};

TEST_F(UpdateInstallerTest, SwapsInTheNewCopyAndKeepsThePreviousBeside) {
  auto package = tar_gz({file("orvane", "new", 0755), file("orvane-window.so", "m"), dir("resources"), file("resources/r.txt", "new resource")});
  auto installed = update_installer::install(package, app, "orvane");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(app / "orvane"), "new");
  EXPECT_EQ(read_text(app / "resources" / "r.txt"), "new resource");
  const fs::path previous = update_installer::previous_folder(app);
  EXPECT_EQ(previous, tmp.path() / "app.previous");
  EXPECT_EQ(read_text(previous / "orvane"), "old");

  // A second install replaces the older previous copy.
  auto again = tar_gz({file("orvane", "newer", 0755), file("orvane-window.so", "m"), dir("resources")});
  ASSERT_TRUE(update_installer::install(again, app, "orvane"));
  // The copies move along by one: the app goes from new to newer, the previous folder from old to
  // new, and the first copy is gone. The path is the same as after the first install.
  EXPECT_EQ(read_text(previous / "orvane"), "new");
  EXPECT_EQ(read_text(app / "orvane"), "newer");
}

TEST_F(UpdateInstallerTest, BadPackagesLeaveTheRunningCopyWhole) {
  const std::pair<const char*, std::string> cases[] = {
      {"no executable", tar_gz({dir("resources")})},
      {"executable without the exec bit", tar_gz({file("orvane", "x", 0644), dir("resources")})},
      {"no resources", tar_gz({file("orvane", "x", 0755), file("orvane-window.so", "m")})},
      {"no window module", tar_gz({file("orvane", "x", 0755), dir("resources")})},
      {"path climbing out", tar_gz({file("orvane", "x", 0755), dir("resources"), file("../evil", "x")})},
      {"a link", tar_gz({file("orvane", "x", 0755), dir("resources"),
                         platform_node_runtime::testing::entry("resources/l", '2', 0777, "/etc/passwd")})},
      {"not gzip", "plain bytes"},
  };
  // All cases run against the same app folder, so damage or leftovers from one refusal would also
  // show in the cases after it.
  for (const auto& [what, package] : cases) {
    EXPECT_FALSE(update_installer::install(package, app, "orvane")) << what;
    EXPECT_TRUE(unchanged()) << what;
    EXPECT_TRUE(only_app_left()) << what << ": no staging or previous folder left";
  }
  // A target nobody can write beside (even root cannot create in /proc).
  auto package = tar_gz({file("orvane", "new", 0755), file("orvane-window.so", "m"), dir("resources")});
  // The package has the same shape as one that installs above, so the refusal comes from the
  // target alone.
  EXPECT_FALSE(update_installer::install(package, "/proc/self/orvane-app", "orvane"));
}

}  // namespace
}  // namespace orvane::platform::updater
