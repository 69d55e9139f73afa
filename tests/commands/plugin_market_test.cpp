// The plugin market commands through the real dispatcher, against the fake
// GitHub for the REST API and the raw files, over a real data directory; the
// sync routine and the background loop directly where a text or a log line
// is the point.
#include <gtest/gtest.h>


#include "http/client.hpp"
#include "ipc/dispatch_harness.hpp"
#include "plugin_market/icons.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/sync.hpp"
#include "storage/storage_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;
using namespace pm::testing;
using orvane::testing::ScopedEnv;

// The REST and raw addresses are pointed at the fake GitHub through the environment, and the
// snapshot and icon cache live in a temporary data directory. A test sets the fake's answers, runs
// a command or the sync routine, then checks the answer, the requests that arrived, the stored
// file and the captured log. The sync routine is also called directly, because it gives the error
// text that the command's answer does not show here.
class PluginMarketCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.shell.data_dir = data();
    // Info level is needed because some outcomes checked here, such as a missing snapshot, are
    // logged no higher than that.
    orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {logs});
  }
  // Takes the capture out of the installed logging, so that later events do not end up in this
  // test's `logs`.
  void TearDown() override { orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {}); }

  fs::path data() const { return dir.path() / "data"; }

  orvane::ipc::Answer call(const std::string& command, json args = json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command;
    // A command without an answer is recorded as a failure and turned into a rejection, so callers
    // always have an answer to look at.
    return answer.value_or(orvane::ipc::Answer::reject("unknown"));
  }
  json ok(const std::string& command, json args = json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return json::parse(answer.value.dump());
  }
  // The fault of a failed call, and the operation its log line names.
  std::pair<std::string, std::string> fault(const std::string& command, json args = json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    // The answer carries the code, while the operation is read from the newest matching log event.
    // If nothing was logged, the operation comes back empty and the comparison fails.
    auto logged = logs->with_message("desktop operation failed");
    std::string operation = logged.empty() ? "" : logged.back().text("operation");
    return {answer.value.value("code", ""), operation};
  }

  template <typename T>
  T run(orvane::runtime::Task<T> task) {
    return orvane::storage::testing::run_task(harness.runtime(), std::move(task));
  }
  pm::Outcome<pm::PluginMarketSyncResult> sync(bool force) {
    // Unlike the command, this takes `force` explicitly and returns the outcome, with its error or
    // warning text.
    return run(pm::sync_market_impl(harness.runtime(), data(), force));
  }

  void serve_market(const std::string& sha, const RepoFiles& files) {
    // The ETag is made from the first four characters of the commit and keeps its double quotes as
    // part of the value, as in "etag-1111".
    github.head_commit(sha, "\"etag-" + sha.substr(0, 4) + "\"");
    github.serve(market_archive(files));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : github.requests()) out.push_back(r.target);
    return out;
  }

  // The order of these members matters: the fake needs the harness's executor, and both variables
  // need the fake's address, so each is declared after what it uses.
  orvane::storage::testing::TempDir dir;
  orvane::testing::DispatchHarness harness;
  std::shared_ptr<orvane::testing::LogCapture> logs = std::make_shared<orvane::testing::LogCapture>();
  orvane::fakes::FakeGithub github{harness.runtime().executor()};
  ScopedEnv api_env{"ORVANE_GITHUB_API_URL", github.base_url()};
  ScopedEnv raw_env{"ORVANE_GITHUB_RAW_URL", github.base_url()};
};

TEST_F(PluginMarketCommandsTest, FirstSyncDownloadsThenFreshAndNotModifiedSkipTheArchive) {
  serve_market(kHeadSha, market_repo({market_plugin("demo")}));
  auto result = ok("plugin_market_sync");
  auto requests = github.requests();
  // The first sync takes three requests: the newest commit, the archive of exactly that commit,
  // and the address the archive request is redirected to.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/repos/openai/plugins/commits/main");
  EXPECT_EQ(requests[0].header("user-agent").value_or(""), "Orvane Codex plugin market");
  // Without a snapshot there is no stored ETag, so the first query is not conditional.
  EXPECT_FALSE(requests[0].header("if-none-match"));
  EXPECT_EQ(requests[1].target, std::string("/repos/openai/plugins/tarball/") + kHeadSha);
  EXPECT_EQ(requests[1].header("user-agent").value_or(""), "Orvane Codex plugin installer");
  EXPECT_EQ(requests[2].target, "/archive.tar.gz");

  // Parsed into an ordered object, because the order of the members is part of the check. Being
  // unforced, this call also has to be answered from the fresh snapshot.
  EXPECT_EQ(member_keys(nlohmann::ordered_json::parse(call("plugin_market_sync", {{"force", false}}).value.dump())), (std::vector<std::string>{"changed", "source", "commit", "syncedAt", "pluginCount", "warning",
                                            "rejected", "entries"}));
  EXPECT_EQ(github.requests().size(), 3u);  // fresh: no request
  EXPECT_EQ(result["changed"], true);
  EXPECT_TRUE(result["warning"].is_null());
  EXPECT_TRUE(result["syncedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(result["source"], "https://github.com/openai/plugins");
  EXPECT_EQ(result["commit"], kHeadSha);
  EXPECT_EQ(result["pluginCount"], 1);

  std::string file = read_market_file(pm::snapshot_path(data()));
  auto stored = nlohmann::ordered_json::parse(file);
  EXPECT_EQ(member_keys(stored), (std::vector<std::string>{"schemaVersion", "repository", "commit", "etag", "upstreamUpdatedAt",
                                            "syncedAt", "entries", "rejected"}));
  // The ETag is stored with its quotes, exactly as received, so it can be sent back unchanged.
  EXPECT_EQ(stored["etag"], "\"etag-1111\"");
  EXPECT_EQ(stored["upstreamUpdatedAt"], "2026-01-02T03:04:05Z");
  const auto& entry = stored["entries"][0];
  EXPECT_EQ(entry.size(), 27u);
  // Nothing is installed here, so the members about a local install are stored as false, null or
  // empty rather than left out.
  for (auto key : {"installed", "enabled", "updateAvailable", "removedUpstream"}) EXPECT_EQ(entry[key], false) << key;
  for (auto key : {"installedVersion", "installedCommit"}) EXPECT_TRUE(entry[key].is_null()) << key;
  for (auto key : {"skillNames", "mcpNames", "updateNotes"}) EXPECT_EQ(entry[key], json::array()) << key;

  // Forced: a 304 to the stored ETag keeps it, moves syncedAt, fetches no archive.
  auto again = ok("plugin_market_sync");
  requests = github.requests();
  // One more request than before: the call without arguments forces a sync, where the unforced one
  // above made no request at all.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].header("if-none-match").value_or(""), "\"etag-1111\"");
  EXPECT_EQ(again["changed"], false);
  // A 304 still counts as a successful sync, so the time moves on although the content stays.
  EXPECT_NE(again["syncedAt"], result["syncedAt"]);
  EXPECT_EQ(json::parse(read_market_file(pm::snapshot_path(data())))["etag"], "\"etag-1111\"");
}

TEST_F(PluginMarketCommandsTest, FailuresFallBackToTheSnapshotUntouched) {
  // Without a snapshot to fall back on, a failed query is a fault of the command.
  auto [code, operation] = fault("plugin_market_sync");
  EXPECT_EQ(code, "OVX-CORE-9001");
  EXPECT_EQ(operation, "plugin.market.sync");
  // A 304 says that the stored copy is current, but there is none here, so this has to be an
  // error.
  github.commit_answer(304, "");
  EXPECT_EQ(sync(true).error(), "GitHub 返回未修改，但本机没有市场快照");

  serve_market(kHeadSha, market_repo({market_plugin("demo")}));
  ASSERT_TRUE(sync(true));
  // The file's bytes are kept, to show below that no failed sync rewrites it.
  const std::string before = read_market_file(pm::snapshot_path(data()));

  github.commit_answer(500, "{}");
  // With a snapshot in place the same kind of failure becomes a successful answer: the old
  // entries, `changed` false and the reason in `warning`.
  auto failed = ok("plugin_market_sync");
  EXPECT_TRUE(failed["warning"].get<std::string>().starts_with("查询官方插件版本失败: ")) << failed["warning"];
  EXPECT_EQ(failed["changed"], false);
  EXPECT_EQ(failed["entries"][0]["name"], "demo");
  EXPECT_EQ(read_market_file(pm::snapshot_path(data())), before);

  github.commit_answer(200, "not json");
  EXPECT_TRUE(sync(true).value().warning->starts_with("解析官方插件版本失败: "));

  // A commit other than the stored one makes the sync go on to the archive, where the next two
  // failures arise.
  github.head_commit(kOldSha);
  // One byte more than 200 x 1,048,576 = 209,715,200. Only the length is declared, so the refusal
  // does not need such a body.
  github.declare_length(209'715'201);
  EXPECT_EQ(sync(true).value().warning, "官方插件仓库超过下载安全上限");
  github.serve(market_archive({{"README.md", "no marketplace"}}));
  EXPECT_EQ(sync(true).value().warning, "官方插件仓库缺少 .agents/plugins/marketplace.json");
  // Still the same bytes after a failed query, an unreadable answer, an oversized archive and one
  // without the marketplace file.
  EXPECT_EQ(read_market_file(pm::snapshot_path(data())), before);
}

TEST_F(PluginMarketCommandsTest, ArchiveDownloadLimitIsInclusive) {
  github.serve_direct(std::string(209'715'200, 'x'));
  orvane::http::Client client;
  // Calls the download alone, since a body of "x" is no archive and could not pass a whole sync.
  // Exactly 200 MiB must be accepted.
  auto archive = run(pm::download_repository_archive(client, kHeadSha));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size(), 209'715'200u);
}

TEST_F(PluginMarketCommandsTest, OldSchemaAndUnusableEtags) {
  serve_market(kHeadSha, market_repo({market_plugin("demo")}));
  ASSERT_TRUE(sync(true));
  auto old = json::parse(read_market_file(pm::snapshot_path(data())));
  // The rest of the snapshot stays valid and recent, so the schema number alone has to make it
  // stale.
  old["schemaVersion"] = 1;
  write_market_file(pm::snapshot_path(data()), old.dump());
  // Stale by schema, no conditional request, downloaded again though the commit is the same.
  auto result = sync(false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->changed);
  auto requests = github.requests();
  // Three requests for each sync; those from index 3 on belong to the second one.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_FALSE(requests[3].header("if-none-match"));
  EXPECT_EQ(requests[4].target, std::string("/repos/openai/plugins/tarball/") + kHeadSha);

  // The same commit again with an ETag holding a byte above 0x7E: stored as null.
  github.head_commit(kHeadSha, "\"caf\xc3\xa9\"");
  // The commit and the schema now match the stored ones, so the new ETag alone does not count as a
  // change.
  ASSERT_FALSE(sync(true).value().changed);
  // With null stored, a later sync has no ETag to make its query conditional.
  EXPECT_TRUE(json::parse(read_market_file(pm::snapshot_path(data())))["etag"].is_null());
}

// Before any sync, and with a snapshot that cannot be read, the market is
// empty but no failure: installed plugins are still listed, and the missing
// snapshot is only noted at info level.
TEST_F(PluginMarketCommandsTest, ListWithoutAUsableSnapshotIsAnEmptyMarket) {
  EXPECT_EQ(ok("plugin_market_list"), json::array());
  // An installed plugin that no market lists; it must show up even though there is no snapshot.
  install_market_lock(data(), market_lock("kept", "1.0.0"));
  // The empty string means that no file is written, so the first round has a missing snapshot and
  // the second a broken one.
  for (const char* snapshot : {"", "{not json"}) {
    if (*snapshot) write_market_file(pm::snapshot_path(data()), snapshot);
    auto listed = ok("plugin_market_list");
    ASSERT_EQ(listed.size(), 1u) << snapshot;
    EXPECT_EQ(listed[0]["name"], "kept");
    EXPECT_EQ(listed[0]["installed"], true);
    EXPECT_EQ(listed[0]["removedUpstream"], true);
  }
  auto noted = logs->with_message("plugin market has no usable snapshot");
  // One event from the first call and one from each round: the first is about the missing file,
  // the third about the broken one.
  ASSERT_EQ(noted.size(), 3u);
  for (const auto& event : noted) EXPECT_EQ(event.level, orvane::logging::Level::Info);
  EXPECT_TRUE(noted[0].text("error").starts_with("插件市场尚未同步: ")) << noted[0].text("error");
  EXPECT_TRUE(noted[2].text("error").starts_with("插件市场快照无效: ")) << noted[2].text("error");
  EXPECT_TRUE(logs->with_message("desktop operation failed").empty());
}

// The snapshot's entries in order, then the installed plugins it no longer lists.
TEST_F(PluginMarketCommandsTest, ListAndDetail) {
  serve_market(kHeadSha, market_repo({market_plugin("demo")}));
  ASSERT_TRUE(sync(true));
  install_market_lock(data(), market_lock("gone", "2.0.0"));
  auto listed_entries = ok("plugin_market_list");
  ASSERT_TRUE(listed_entries.is_array());
  ASSERT_EQ(listed_entries.size(), 2u);
  EXPECT_EQ(listed_entries[0]["id"], "demo@openai-curated");
  EXPECT_EQ(listed_entries[0]["removedUpstream"], false);
  EXPECT_EQ(listed_entries[1]["name"], "gone");
  EXPECT_EQ(listed_entries[1]["removedUpstream"], true);

  // Raw files are addressed by commit, so the detail shows the plugin as of the snapshot and not
  // as of a newer branch state.
  const std::string base = std::string("/openai/plugins/") + kHeadSha + "/plugins/demo";
  github.raw(base + "/.codex-plugin/plugin.json", codex_manifest("demo").dump());
  // The missing README.md makes the command try readme.md, whose text then becomes the detail's
  // readme.
  github.raw(base + "/README.md", "missing", 404);
  github.raw(base + "/readme.md", "# Demo");
  // The plain name is enough to find the entry; the last call of this test uses the full id.
  auto detail = ok("plugin_market_get_detail", {{"pluginId", "demo"}});
  EXPECT_EQ(detail["entry"]["id"], "demo@openai-curated");
  EXPECT_EQ(detail["readme"], "# Demo");
  EXPECT_EQ(detail["manifest"]["name"], "demo");
  EXPECT_EQ(github.count(base + "/README.md"), 1u);
  auto request = github.requests().back();
  EXPECT_EQ(request.header("user-agent").value_or(""), "Orvane Codex plugin detail");

  EXPECT_EQ(fault("plugin_market_get_detail", {{"pluginId", "nope"}}).second, "plugin.market.detail");
  // A missing manifest fails the whole detail, unlike a missing README.md, which has a second
  // spelling to try.
  github.raw(base + "/.codex-plugin/plugin.json", "gone", 404);
  EXPECT_EQ(fault("plugin_market_get_detail", {{"pluginId", "demo@openai-curated"}}).first, "OVX-CORE-9001");
}

TEST_F(PluginMarketCommandsTest, IconsFromTheRawFilesThenTheCache) {
  EXPECT_EQ(fault("plugin_market_get_icons", {{"pluginIds", json::array()}}).second, "plugin.market.icons");
  // Entries written straight into a snapshot: a logo each.
  auto snapshot_entry = [](const std::string& name, const std::string& logo) {
    pm::PluginMarketEntry e;
    e.id = name + "@m";
    e.name = name;
    e.logo = logo;
    // The source names the repository, commit and folder from which the raw address of the logo is
    // formed.
    e.source = {"m", "openai/plugins", "https://github.com/openai/plugins", kHeadSha, "plugins/" + name, true};
    return e;
  };
  pm::PluginMarketSnapshot snapshot;
  snapshot.repository = "openai/plugins";
  snapshot.commit = kHeadSha;
  snapshot.synced_at = orvane::util::now_rfc3339_offset();
  snapshot.entries = {snapshot_entry("zeta", "assets/logo.png"), snapshot_entry("big", "big.png"),
                      snapshot_entry("declared", "d.png"), snapshot_entry("svg", "assets/Logo.SVG"),
                      snapshot_entry("extra", "x.png"), snapshot_entry("alpha", "a.png")};
  // Index 4 is "extra", the entry that comes from a repository other than the snapshot's; keep the
  // index in step with the list above.
  snapshot.entries[4].source.repository = "openai/plugins-extra";
  ASSERT_TRUE(pm::write_json_atomic(pm::snapshot_path(data()), pm::ordered_json(snapshot)));
  const std::string raw = std::string("/openai/plugins/") + kHeadSha + "/plugins/";
  // Exactly 2 x 1,048,576 bytes, the largest icon allowed. "big" gets one byte more, and
  // "declared" announces 3,000,000.
  const std::string png(2'097'152, 'p');
  github.raw(raw + "zeta/assets/logo.png", png);
  github.raw(raw + "alpha/a.png", "A");
  github.raw(raw + "big/big.png", png + "p");
  github.raw_declared(raw + "declared/d.png", 3'000'000);
  // The event attribute is in mixed case and sits on an inner element, so the check cannot rely on
  // lower case or on the root element.
  github.raw(raw + "svg/assets/Logo.SVG", "<svg><image OnError=\"x\"/></svg>");

  // After the two inserts the list is alpha, zeta, 242 fillers and the six real ids: 250 in all.
  // The six start at index 244, beyond the 200 that are looked at.
  json ids = json::array();
  for (int i = 0; i < 242; ++i) ids.push_back("filler-" + std::to_string(i));
  for (auto id : {"zeta@m", "big@m", "declared@m", "svg@m", "extra@m", "alpha@m"}) ids.push_back(id);
  ids.insert(ids.begin(), "zeta@m");
  ids.insert(ids.begin(), "alpha@m");  // 250 in all: only these two are among the first 200

  auto icons = ok("plugin_market_get_icons", {{"pluginIds", ids}});
  EXPECT_EQ(member_keys(nlohmann::ordered_json::parse(call("plugin_market_get_icons", {{"pluginIds", ids}}).value.dump())), (std::vector<std::string>{"alpha@m", "zeta@m"}));
  // The single byte "A" is 0x41, which is "QQ==" in base64.
  EXPECT_EQ(icons["alpha@m"], "data:image/png;base64,QQ==");
  EXPECT_EQ(icons["zeta@m"].get<std::string>().substr(0, 22), "data:image/png;base64,");
  EXPECT_EQ(github.count(raw + "zeta/assets/logo.png"), 1u);  // the second call read the cache
  // Past the first 200 ids nothing is fetched, so an icon left out this way costs no request.
  EXPECT_EQ(github.count(raw + "big/big.png"), 0u);
  // The cache file is named by the hash of the full address. The address contains the commit, so a
  // new commit gets a new file and needs no clearing of the old one.
  const std::string url = github.base_url() + raw + "zeta/assets/logo.png";
  EXPECT_EQ(read_market_file(pm::plugin_icon_cache_root(data()) / (orvane::util::sha256_hex(url) + ".png")), png);

  // The same ids in a short list are within the first 200 now, so this time they are looked at.
  auto rest = ok("plugin_market_get_icons",
                 {{"pluginIds", {"big@m", "declared@m", "svg@m", "extra@m", "missing@m"}}});
  // Icons that cannot be had are left out of the answer; the command itself still succeeds.
  EXPECT_EQ(rest, json::object());
  auto warnings = logs->with_message("official plugin icon unavailable");
  std::map<std::string, std::string> refused;
  // Keyed by plugin id, so the order of the warnings does not matter. "extra" and "missing" are
  // left out without one.
  for (const auto& w : warnings) refused[w.text("plugin_id")] = w.text("error");
  // The fake declares every body's length, so one byte too many is refused before the body.
  EXPECT_EQ(refused, (std::map<std::string, std::string>{{"big@m", "插件图标超过 2 MB 安全上限"},
                                                         {"declared@m", "插件图标超过 2 MB 安全上限"},
                                                         {"svg@m", "插件 SVG 图标包含不可执行的活动内容"}}));
}

TEST(PluginIcons, TypesAndValidation) {
  // The extension is matched without regard to case, and "jpeg" below is stored under the shorter
  // "jpg".
  EXPECT_EQ(pm::plugin_icon_mime("assets/Logo.SVG"), (std::pair<std::string, std::string>{"image/svg+xml", "svg"}));
  EXPECT_EQ(pm::plugin_icon_mime("logo.jpeg"), (std::pair<std::string, std::string>{"image/jpeg", "jpg"}));
  EXPECT_FALSE(pm::plugin_icon_mime("logo.gif"));
  // The four cases are an event attribute with a blank before the equals sign, embedded foreign
  // content, a frame in capitals and a script address in a link.
  for (std::string svg : {"<svg onload = \"x\">", "<svg><foreignObject/>", "<svg><IFRAME/>", "<a href='javascript:x'>"})
    EXPECT_FALSE(pm::validate_plugin_icon(svg, "image/svg+xml")) << svg;
  // "button" and "font" contain the letters "on" without being event attributes, so a plain search
  // for those letters would wrongly refuse this icon.
  EXPECT_TRUE(pm::validate_plugin_icon("<svg><g id=\"button\" class=\"font\"/></svg>", "image/svg+xml"));
  // The content check is for SVG; the same letters inside a PNG are just bytes.
  EXPECT_TRUE(pm::validate_plugin_icon("OnError=", "image/png"));
  EXPECT_EQ(pm::validate_plugin_icon("", "image/png").error(), "插件图标为空或超过 2 MB 安全上限");
  // The byte 0xFF cannot occur in UTF-8, so this SVG fails before its content matters.
  EXPECT_EQ(pm::validate_plugin_icon("\xff", "image/svg+xml").error(), "插件 SVG 图标不是有效 UTF-8");
}

TEST_F(PluginMarketCommandsTest, BackgroundLoopLogsEachOutcome) {
  // Set before the loop starts, so its first pass meets a 304 without a snapshot and fails.
  github.commit_answer(304, "");
  pm::spawn_periodic_market_sync(harness.shell, harness.runtime(), std::chrono::milliseconds(50));
  // Waits until the message appears and returns its first event. After a timeout it returns an
  // empty event, so the checks that follow fail instead of reading past the end.
  auto wait_for = [&](std::string_view message) {
    EXPECT_TRUE(orvane::testing::eventually([&] { return !logs->with_message(message).empty(); })) << message;
    auto found = logs->with_message(message);
    return found.empty() ? orvane::testing::CapturedEvent{} : found.front();
  };
  auto failed = wait_for("Codex 插件市场后台同步失败，保留本机最后快照");
  EXPECT_EQ(failed.text("operation"), "desktop.plugin_market.periodic_sync");
  EXPECT_EQ(failed.text("source_kind"), "githubMarketplace");
  EXPECT_EQ(failed.text("error"), "GitHub 返回未修改，但本机没有市场快照");

  // The loop is already running and has to recover by itself: a later pass finds the market and
  // stores the first snapshot.
  serve_market(kHeadSha, market_repo({market_plugin("demo")}));
  auto done = wait_for("Codex 插件市场同步完成");
  EXPECT_EQ(done.text("plugin_count"), "1");
  EXPECT_EQ(done.text("changed"), "true");
  EXPECT_EQ(done.text("commit"), kHeadSha);

  // The failing answer is set before the snapshot is made stale; the other way round, a pass in
  // between could sync successfully and make it fresh again.
  github.commit_answer(500, "");
  auto stale = json::parse(read_market_file(pm::snapshot_path(data())));
  // This is not a timestamp, so the snapshot no longer counts as fresh and the loop queries again,
  // now with entries to fall back on.
  stale["syncedAt"] = "yesterday";
  write_market_file(pm::snapshot_path(data()), stale.dump());
  auto warned = wait_for("Codex 插件市场同步失败，继续使用最后成功快照");
  EXPECT_TRUE(warned.text("error").starts_with("查询官方插件版本失败: "));
}

}  // namespace
