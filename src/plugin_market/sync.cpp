/*
 * Keeps the local market snapshot in step with the upstream main branch. A sync first tries the
 * stored snapshot, then asks for the head commit, and only when that commit or the schema differs
 * downloads the archive, parses it on the blocking pool and stores a new snapshot. When a request
 * fails or the archive is refused but an older snapshot exists, the answer is that snapshot with
 * the error as its warning. The entry point for stale snapshots holds the market sync lock
 * throughout, and the periodic task calls it again after each pause.
 */
#include "plugin_market/sync.hpp"

#include <exception>

#include "http/client.hpp"
#include "http/content_length.hpp"
#include "http/github_endpoints.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/merge.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "util/time.hpp"

namespace orvane::plugin_market {

namespace fs = std::filesystem;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(45);
constexpr std::string_view kArchiveTooLarge = "官方插件仓库超过下载安全上限";
constexpr std::string_view kLogTarget = "orvane::plugin_market";
constexpr std::string_view kPeriodicOperation = "desktop.plugin_market.periodic_sync";

std::string api_path(std::string_view tail) {
  return http::github_endpoints().api + "/repos/" + std::string(kUpstreamRepository) + std::string(tail);
}

std::string status_text(int status) { return "HTTP " + std::to_string(status); }

// Tab and visible ASCII only.
std::optional<std::string> usable_etag(const http::Headers& headers) {
  auto etag = http::find_header(headers, "etag");
  if (!etag) return std::nullopt;
  // One byte outside that range drops the tag, and a snapshot stored without a tag makes the next
  // check unconditional.
  for (unsigned char c : *etag)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*etag);
}


// After a 304 the commit stays empty and the tag is the one that was sent; otherwise both come
// from the answer. Read the commit only when not_modified is false.
struct CommitCheck {
  bool not_modified = false;
  GitHubCommitResponse commit;
  std::optional<std::string> etag;
};

runtime::Task<Outcome<CommitCheck>> check_head_commit(http::Client& client, std::optional<std::string> etag) {
  http::Request request;
  request.url = api_path("/commits/main");
  request.headers = {{"User-Agent", "Orvane Codex plugin market"}};
  if (etag) request.headers.push_back({"If-None-Match", *etag});
  request.timeout = kRequestTimeout;
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failure("查询官方插件版本失败: " + answer.error().display());
  if (answer->status >= 400 && answer->status <= 599) co_return failure("查询官方插件版本失败: " + status_text(answer->status));
  CommitCheck check;
  if (answer->status == 304) {
    check.not_modified = true;
    check.etag = std::move(etag);
    co_return check;
  }
  check.etag = usable_etag(answer->headers);
  auto commit = parse_record<GitHubCommitResponse>(answer->body);
  if (!commit) co_return failure("解析官方插件版本失败: " + commit.error());
  check.commit = std::move(*commit);
  co_return check;
}

// The snapshot with install state merged, as every sync answers it.
PluginMarketSyncResult answer(const fs::path& data_dir, bool changed, PluginMarketSnapshot snapshot,
                              std::optional<std::string> warning = std::nullopt) {
  // Merged after any store, so the install state goes into the answer and not into the snapshot
  // file.
  merge_installed(data_dir, snapshot.entries);
  return sync_result(changed, std::move(snapshot), std::move(warning));
}

Outcome<void> store(const fs::path& data_dir, const PluginMarketSnapshot& snapshot) {
  return write_json_atomic(snapshot_path(data_dir), ordered_json(snapshot));
}

// The archive step on the blocking pool; the outer error is the task's own failure.
using ParseTask = std::expected<Outcome<ParsedMarketplace>, std::string>;

// Carries two levels of error: an exception from the parser becomes the outer one, a refused
// archive the inner one. The sync fails outright on the outer one but can fall back to the old
// snapshot on the inner one. Archive and commit are moved into the closure, so the work owns what
// it reads.
runtime::Task<ParseTask> parse_on_blocking(runtime::Runtime& rt, std::string archive, std::string commit) {
  auto work = runtime::on_blocking(rt, [archive = std::move(archive), commit = std::move(commit)]() -> ParseTask {
    try {
      return parse_repository_archive(archive, commit);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  co_return co_await std::move(work);
}

}  // namespace

runtime::Task<Outcome<std::string>> download_repository_archive(http::Client& client, std::string commit) {
  return download_repository_archive(client, std::move(commit), kRequestTimeout);
}

runtime::Task<Outcome<std::string>> download_repository_archive(http::Client& client, std::string commit,
                                                                std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = api_path("/tarball/" + commit);
  request.headers = {{"User-Agent", "Orvane Codex plugin installer"}};
  request.timeout = timeout;
  request.max_redirects = 5;  // GitHub answers with a redirect to its archive host
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failure("下载官方插件仓库失败: " + opened.error().display());
  if (opened->status() >= 400 && opened->status() <= 599)
    co_return failure("下载官方插件仓库失败: " + status_text(opened->status()));
  // A declared length over the limit is refused before a body chunk is read; the running count in
  // the loop covers answers that declare none or too little. An archive of exactly the limit
  // passes.
  if (http::declares_more_than(opened->headers(), kMaxRepositoryArchiveBytes))
    co_return failure(std::string(kArchiveTooLarge));
  std::string archive;
  while (true) {
    auto chunk = co_await opened->next();
    if (!chunk) co_return failure("读取官方插件仓库失败: " + chunk.error().display());
    if (!*chunk) break;
    archive += **chunk;
    if (archive.size() > kMaxRepositoryArchiveBytes) co_return failure(std::string(kArchiveTooLarge));
  }
  co_return archive;
}

// Reads the snapshot and later replaces it, so the entry point below runs it under the market sync
// lock. Force skips only the age test: with a snapshot of the current schema, an unchanged commit
// still ends without a download.
runtime::Task<Outcome<PluginMarketSyncResult>> sync_market_impl(runtime::Runtime& rt, fs::path data_dir, bool force) {
  std::optional<PluginMarketSnapshot> snapshot;
  if (auto read = read_snapshot(data_dir)) snapshot = std::move(*read);
  // A snapshot of another schema version does not count as up to date: no tag is sent and its
  // commit is not compared, so the archive is fetched again. It still serves as the answer if that
  // fails.
  const bool current = snapshot && snapshot->schema_version == kSnapshotSchemaVersion;
  if (!force && current && snapshot_is_fresh(*snapshot)) co_return answer(data_dir, false, std::move(*snapshot));

  http::Client client;
  auto checking = check_head_commit(client, current ? snapshot->etag : std::nullopt);
  auto check = co_await std::move(checking);
  if (!check) {
    if (!snapshot) co_return failure(std::move(check.error()));
    co_return answer(data_dir, false, std::move(*snapshot), std::move(check.error()));
  }
  // Guards the dereference below, where a 304 alone is enough to use the snapshot.
  if (check->not_modified && !snapshot) co_return failure("GitHub 返回未修改，但本机没有市场快照");
  if (check->not_modified || (current && snapshot->commit == check->commit.sha)) {
    // The new time starts another 86,400 s in which unforced syncs answer from disk without a
    // request.
    snapshot->synced_at = util::now_rfc3339_offset();
    snapshot->etag = std::move(check->etag);
    if (auto stored = store(data_dir, *snapshot); !stored) co_return failure(std::move(stored.error()));
    co_return answer(data_dir, false, std::move(*snapshot));
  }

  // Fetched by the checked commit and not by branch name, so a push in between cannot make the
  // content differ from the commit recorded.
  auto downloading = download_repository_archive(client, check->commit.sha);
  auto archive = co_await std::move(downloading);
  if (!archive) {
    if (!snapshot) co_return failure(std::move(archive.error()));
    co_return answer(data_dir, false, std::move(*snapshot), std::move(archive.error()));
  }
  auto parsing = parse_on_blocking(rt, std::move(*archive), check->commit.sha);
  auto parsed = co_await std::move(parsing);
  if (!parsed) co_return failure("解析插件市场任务失败: " + parsed.error());
  if (!*parsed) {
    if (!snapshot) co_return failure(std::move(parsed->error()));
    co_return answer(data_dir, false, std::move(*snapshot), std::move(parsed->error()));
  }

  PluginMarketSnapshot fresh;
  fresh.schema_version = kSnapshotSchemaVersion;
  fresh.repository = std::string(kUpstreamRepository);
  fresh.commit = check->commit.sha;
  fresh.etag = std::move(check->etag);
  fresh.upstream_updated_at = check->commit.commit.committer.date;
  fresh.synced_at = util::now_rfc3339_offset();
  fresh.entries = std::move((*parsed)->entries);
  fresh.rejected = std::move((*parsed)->rejected);
  if (auto stored = store(data_dir, fresh); !stored) co_return failure(std::move(stored.error()));
  co_return answer(data_dir, true, std::move(fresh));
}

runtime::Task<Outcome<PluginMarketSyncResult>> plugin_market_sync_if_stale(const platform::Shell& app,
                                                                           runtime::Runtime& rt) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) co_return failure("插件市场目录不可用: " + data_dir.error());
  // Waiters read the snapshot only after they get the lock, so one that waited for a successful
  // sync finds it fresh and sends no request. The guard lives in the coroutine until the sync has
  // finished.
  auto guard = co_await market_sync_lock().lock();
  auto syncing = sync_market_impl(rt, *data_dir, false);
  co_return co_await std::move(syncing);
}

namespace {

// A sync that fell back to the old snapshot is a success carrying a warning, so it is logged apart
// from an outright failure and from a pass without trouble.
void log_pass(const Outcome<PluginMarketSyncResult>& outcome) {
  if (!outcome) {
    logging::warn(kLogTarget, "Codex 插件市场后台同步失败，保留本机最后快照",
                  {{"operation", kPeriodicOperation}, {"source_kind", "githubMarketplace"}, {"error", outcome.error()}});
  } else if (!outcome->warning) {
    logging::info(kLogTarget, "Codex 插件市场同步完成",
                  {{"operation", kPeriodicOperation},
                   {"plugin_count", outcome->plugin_count},
                   {"changed", outcome->changed},
                   {"commit", outcome->commit}});
  } else {
    logging::warn(kLogTarget, "Codex 插件市场同步失败，继续使用最后成功快照",
                  {{"operation", kPeriodicOperation},
                   {"plugin_count", outcome->plugin_count},
                   {"commit", outcome->commit},
                   {"error", *outcome->warning}});
  }
}

// The first pass runs at once, and the pause starts when a pass ends: with a pass of 5 s and a
// period of 60 s, passes begin 65 s apart. A failed pass is logged and the loop goes on. The shell
// and the runtime are held by reference and must stay valid while the task runs.
runtime::Task<void> periodic_market_sync(const platform::Shell& app, runtime::Runtime& rt,
                                         std::chrono::milliseconds period) {
  while (true) {
    auto pass = plugin_market_sync_if_stale(app, rt);
    log_pass(co_await std::move(pass));
    co_await runtime::sleep_for(period);
  }
}

}  // namespace

void spawn_periodic_market_sync(const platform::Shell& app, runtime::Runtime& rt, std::chrono::milliseconds period) {
  rt.spawn(periodic_market_sync(app, rt, period));
}

}  // namespace orvane::plugin_market
