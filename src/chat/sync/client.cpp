/*
 * Copies the owner's recent chats to the cloud and reads the cloud's snapshot back. A sync
 * resolves the sign-in and the owner, pushes local rows, and fetches only if the push went
 * through; both calls share one token, which is refreshed at most once per call when refused. A
 * process-wide map, guarded by its mutex, remembers per owner how far the last successful push
 * reached, so later pushes send only messages changed since. Loading one session's history and
 * changing a cloud session are separate single requests outside that retry path.
 */
#include "chat/sync/client.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>

#include "auth/http_failure.hpp"
#include "auth/token_refresh.hpp"
#include "chat/text.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "logging/logger.hpp"
#include "storage/read_pool.hpp"

namespace orvane::chat::sync {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvane::commands::chat_sync";
constexpr std::string_view kPushFailed = "Web Chat 云端同步推送失败";
constexpr std::string_view kFetchFailed = "Web Chat 云端同步拉取失败";
constexpr std::string_view kExpired = "Web Chat 云端同步登录已过期，已关闭本次云同步";

// When a message last changed: its creation, its rating, or the run that
// filled the reply in. Times are normalised to SQLite's form so they compare
// as text.
const std::string kChangedAt =
    "MAX(COALESCE(datetime(m.created_at), m.created_at),\n"
    "    COALESCE(datetime(f.updated_at), ''),\n"
    "    COALESCE((SELECT MAX(MAX(COALESCE(datetime(r.updated_at), ''), COALESCE(datetime(r.completed_at), '')))\n"
    "                FROM agent_runs r WHERE r.assistant_message_id = m.id), ''))";

// The newest change among the owner's sessions and messages. Each half yields one row, NULL when
// it has no rows, and the outer MAX skips NULLs: sessions at 10:00:00 and messages at 10:05:00
// give 10:05:00, and only two empty halves give NULL. kChangedAt must stay defined above, since
// these strings are built at start-up in order of definition.
const std::string kWatermarkSql =
    "SELECT MAX(value) AS watermark\n"
    "  FROM (\n"
    "    SELECT MAX(COALESCE(datetime(updated_at), updated_at)) AS value FROM chat_sessions\n"
    "     WHERE ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n"
    "    UNION ALL\n"
    "    SELECT MAX(" + kChangedAt + ") AS value\n"
    "      FROM chat_messages m\n"
    "      JOIN chat_sessions s ON s.id = m.session_id\n"
    "      LEFT JOIN chat_message_feedback f ON f.message_id = m.id\n"
    "     WHERE m.role IN ('user', 'assistant')\n"
    "       AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
    "  )";

// Archived sessions are sent along with active ones, whereas messages_sql picks messages from
// active sessions only.
constexpr std::string_view kSessionsSql =
    "SELECT s.id, s.title, s.created_at, s.updated_at, s.status,\n"
    "       (SELECT content FROM chat_messages\n"
    "         WHERE session_id = s.id AND role = 'user'\n"
    "         ORDER BY created_at ASC LIMIT 1) AS preview\n"
    "  FROM chat_sessions s\n"
    " WHERE s.status IN ('active', 'archived')\n"
    "   AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
    " ORDER BY s.updated_at DESC, s.rowid DESC\n"
    " LIMIT ?";

// The comparison is ">=" because datetime() keeps whole seconds: a message saved at 10:00:05 just
// after a push that recorded 10:00:05 would be missed by ">". The price is that messages of that
// last second are sent again. With the filter on, its "?" comes before the two owner marks and the
// limit, so binding must follow that order.
std::string messages_sql(bool since_watermark) {
  return "SELECT m.id, m.session_id, m.role, m.content, m.created_at, f.rating AS feedback\n"
         "  FROM chat_messages m\n"
         "  LEFT JOIN chat_message_feedback f ON f.message_id = m.id\n"
         " WHERE m.role IN ('user', 'assistant')\n" +
         (since_watermark ? "   AND " + kChangedAt + " >= ?\n" : std::string()) +
         "   AND m.session_id IN (\n"
         "     SELECT id FROM chat_sessions\n"
         "      WHERE status = 'active'\n"
         "        AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n"
         "      ORDER BY updated_at DESC, rowid DESC\n"
         "      LIMIT ?\n"
         "   )\n"
         " ORDER BY m.created_at ASC, m.rowid ASC";
}

json owner_json(const std::optional<std::string>& owner) { return owner ? json(*owner) : json(nullptr); }

// Prefers the specific detail and falls back to the display text, so the message is not blank
// merely because no detail was given.
std::string client_error_text(const OrvaneError& e) { return e.detail().empty() ? e.display() : e.detail(); }

std::string status_text(int status) { return orvane::auth::status_text(static_cast<std::uint16_t>(status)); }

bool success(int status) { return status >= 200 && status <= 299; }

// Held as a plain count of milliseconds in an atomic, so it can be replaced while other threads
// build requests.
std::atomic<std::int64_t> sync_timeout_ms{std::chrono::milliseconds(kSyncTimeout).count()};

std::chrono::milliseconds sync_timeout() { return std::chrono::milliseconds(sync_timeout_ms.load()); }

// The default timeout is evaluated at each call, so a changed sync timeout applies from the next
// request built. Content-Type is set only when there is a body; an empty string still counts as
// one, nullopt does not.
http::Request cloud_request(std::string method, std::string url, const std::string& token,
                            std::optional<std::string> body, std::chrono::milliseconds timeout = sync_timeout()) {
  http::Request request{.method = std::move(method), .url = std::move(url), .timeout = timeout};
  request.headers.push_back({"Authorization", "Bearer " + token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  return request;
}

// Invalid UTF-8 in a chat is replaced instead of throwing, so one damaged message cannot stop the
// whole push.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What one push collects. The watermark is filled before the two lists, and push_local_snapshot
// depends on that order.
struct LocalRows {
  std::optional<std::string> watermark;
  std::vector<CloudChatSession> sessions;
  std::vector<CloudChatMessage> messages;
};

Result<std::optional<std::string>> read_watermark(storage::sqlite::Connection& conn, const json& owner) {
  auto stmt = conn.prepare(kWatermarkSql);
  if (!stmt) return fail(std::move(stmt.error()));
  // Two owner marks in each half of the union make four parameters.
  std::vector<json> params = {owner, owner, owner, owner};
  if (auto bound = stmt->bind_all_json(params); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // No row and a NULL value both end as nullopt: the owner has nothing stored yet.
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

Result<void> read_sessions(storage::sqlite::Connection& conn, const json& owner, LocalRows& out) {
  auto stmt = conn.prepare(kSessionsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<json> params = {owner, owner, kSessionLimit};
  if (auto bound = stmt->bind_all_json(params); !bound) return fail(std::move(bound.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    out.sessions.push_back(session_from_row(stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2),
                                            stmt->column_text(3), stmt->column_text(4), stmt->column_optional_text(5)));
  }
}

// Without `since` the messages of the selected sessions are read in full; with it, only those
// changed at or after that time. Rows are appended to `out`.
Result<void> read_messages(storage::sqlite::Connection& conn, const json& owner,
                           const std::optional<std::string>& since, LocalRows& out) {
  auto stmt = conn.prepare(messages_sql(since.has_value()));
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<json> params;
  // Must be pushed first, as its mark stands first in the text from messages_sql(true).
  if (since) params.push_back(*since);
  params.insert(params.end(), {owner, owner, kSessionLimit});
  if (auto bound = stmt->bind_all_json(params); !bound) return fail(std::move(bound.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    out.messages.push_back(message_from_row(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                            stmt->column_text(3), stmt->column_text(4), stmt->column_optional_text(5)));
  }
}

// One call to the cloud, made once more with a refreshed token when the cloud
// refuses the token; nothing (the expiry logged) when the refresh fails or the
// cloud refuses the new token too. `call` reads the token from `auth`.
template <typename T, typename Call>
runtime::Task<std::optional<std::expected<T, SyncFailure>>> with_token_refresh(config::ConfigService& cfg,
                                                                              CloudAuth& auth, Call call) {
  // The result has two layers. An empty optional means the sign-in is lost and already logged; a
  // filled one holds either the value or a failure other than a refused token, which the caller
  // still has to report.
  std::expected<T, SyncFailure> result = co_await call();
  if (!result && is_unauthorized_error(result.error())) {
    auto token = co_await refresh_cloud_auth(cfg, auth.access_token);
    if (!token) {
      logging::info(kLogTarget, kExpired);
      co_return std::nullopt;
    }
    // Must happen before the second call, which reads the token from `auth`. As `auth` is the
    // caller's object, a fetch that follows a push also starts with the new token.
    auth.access_token = std::move(*token);
    result = co_await call();
    if (!result && is_unauthorized_error(result.error())) {
      logging::info(kLogTarget, kExpired);
      co_return std::nullopt;
    }
  }
  co_return std::move(result);
}

// One push attempt, then the fetch, each retried once after a refresh when
// the cloud refuses the token.
runtime::Task<std::optional<RemoteSnapshot>> sync_run(config::ConfigService& cfg, storage::read_pool::ReadPool& pool,
                                                      http::Client& client, CloudAuth auth,
                                                      std::optional<std::string> owner) {
  // The lambda reads auth.access_token when it runs, not when it is made, so the repeated call
  // carries the refreshed token. `owner` is copied on each run because a second one may need it.
  auto pushed = co_await with_token_refresh<void>(
      cfg, auth, [&] { return push_local_snapshot(pool, client, auth.base_url, auth.access_token, owner); });
  if (!pushed) co_return std::nullopt;
  // The outer optional was tested above; this tests the inner result. A failed push ends the sync,
  // so no fetch follows.
  if (!*pushed) {
    logging::warn(kLogTarget, kPushFailed, {{"error", pushed->error().text}});
    co_return std::nullopt;
  }

  auto fetched = co_await with_token_refresh<RemoteSnapshot>(
      cfg, auth, [&] { return fetch_remote_snapshot(client, auth.base_url, auth.access_token, sync_timeout()); });
  if (!fetched) co_return std::nullopt;
  if (!*fetched) {
    logging::warn(kLogTarget, kFetchFailed, {{"error", fetched->error().text}});
    co_return std::nullopt;
  }
  // One dereference opens the optional, the other the expected; both were checked above.
  co_return std::move(**fetched);
}

}  // namespace

void set_sync_timeout_for_tests(std::chrono::milliseconds timeout) { sync_timeout_ms = timeout.count(); }

// Turns an exception from building the client into an error value, so that callers handle it like
// other failures.
std::expected<std::unique_ptr<http::Client>, std::string> cloud_chat_sync_client() {
  try {
    return std::make_unique<http::Client>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cloud chat sync client init failed: ") + e.what());
  }
}

// nullopt means not signed in: the device token is absent or blank after trimming. Trailing
// slashes are cut from the base, however many there are, because the request paths are appended
// with a leading "/".
std::optional<CloudAuth> cloud_auth(const config::ConfigService& cfg) {
  auto settings = cfg.get();
  if (!settings.device_token) return std::nullopt;
  auto token = chat::trim(*settings.device_token);
  if (token.empty()) return std::nullopt;
  std::string base = settings.orvane_proxy_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return CloudAuth{std::move(base), std::string(token)};
}

// A blank user id counts as no owner, which selects ownerless rows. Otherwise the id is returned
// as stored, not trimmed.
std::optional<std::string> current_owner_user_id(const config::ConfigService& cfg) {
  auto user = cfg.get().user_id;
  if (!user || chat::trim(*user).empty()) return std::nullopt;
  return user;
}

// Ownerless rows need an entry of their own in the map, so an absent owner gets a fixed key.
std::string owner_watermark_key(const std::optional<std::string>& owner) {
  return owner ? *owner : std::string(kLegacyOwnerKey);
}

// One map for the whole process, created on first use. It is not saved, so the first push for an
// owner after a start sends the selected sessions' messages in full. Take its mutex before
// touching by_owner.
LastPushWatermarks& last_push_watermark() {
  static LastPushWatermarks map;
  return map;
}

// Sends the selected sessions each time, but messages only from the last recorded watermark on.
// With 10:00:00 recorded and 10:05:00 now, messages changed since 10:00:00 go out and 10:05:00 is
// recorded. The strings are taken by value so that they outlive the suspensions.
runtime::Task<std::expected<void, SyncFailure>> push_local_snapshot(storage::read_pool::ReadPool& pool,
                                                                    http::Client& client, std::string base_url,
                                                                    std::string access_token,
                                                                    std::optional<std::string> owner) {
  json o = owner_json(owner);
  LocalRows rows;
  {
    auto lease = co_await pool.acquire();
    if (!lease) co_return std::unexpected(SyncFailure{lease.error().display(), std::nullopt});
    // Read before the rows. A change landing in between may be sent now and again next time, but
    // is not skipped; a watermark read afterwards could cover a message that was never sent.
    auto watermark = read_watermark(lease->connection(), o);
    if (!watermark) co_return std::unexpected(SyncFailure{watermark.error().display(), std::nullopt});
    rows.watermark = std::move(*watermark);
  }

  std::string key = owner_watermark_key(owner);
  std::optional<std::string> last;
  bool seen = false;
  {
    // The lock covers just the lookup and is released before the database and network work below.
    auto guard = co_await last_push_watermark().mutex.lock();
    auto& map = last_push_watermark().by_owner;
    if (auto it = map.find(key); it != map.end()) {
      seen = true;
      last = it->second;
    }
  }
  // A clock set back or rows deleted: nothing newer than what the cloud has.
  if (rows.watermark && last && *rows.watermark < *last) co_return std::expected<void, SyncFailure>{};

  {
    auto lease = co_await pool.acquire();
    if (!lease) co_return std::unexpected(SyncFailure{lease.error().display(), std::nullopt});
    if (auto read = read_sessions(lease->connection(), o, rows); !read)
      co_return std::unexpected(SyncFailure{read.error().display(), std::nullopt});
    // An entry without a watermark (the last push found no rows) selects all again.
    std::optional<std::string> since = seen ? last : std::nullopt;
    if (auto read = read_messages(lease->connection(), o, since, rows); !read)
      co_return std::unexpected(SyncFailure{read.error().display(), std::nullopt});
  }

  auto request = cloud_request("POST", base_url + "/v1/chat-sync/push", access_token,
                               dump(push_payload(rows.sessions, rows.messages)));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(SyncFailure{client_error_text(response.error()), std::nullopt});
  // The status is kept in the failure because a 401 is what makes with_token_refresh try again.
  if (!success(response->status))
    co_return std::unexpected(SyncFailure{"chat sync push failed: " + status_text(response->status), response->status});
  {
    // Recorded only after the cloud has accepted the push, so a failed one leaves the old mark and
    // its messages are selected again. An empty watermark is stored too and makes the next push
    // send all.
    auto guard = co_await last_push_watermark().mutex.lock();
    last_push_watermark().by_owner[key] = rows.watermark;
  }
  co_return std::expected<void, SyncFailure>{};
}

runtime::Task<std::expected<RemoteSnapshot, SyncFailure>> fetch_remote_snapshot(http::Client& client,
                                                                                std::string base_url,
                                                                                std::string access_token,
                                                                                std::chrono::milliseconds timeout) {
  auto request = cloud_request("GET", base_url + "/v1/chat-sync/snapshot", access_token, std::nullopt, timeout);
  auto response = co_await client.send(std::move(request));
  // Transport and parsing failures carry no status, so they never count as a refused token.
  if (!response) co_return std::unexpected(SyncFailure{client_error_text(response.error()), std::nullopt});
  if (!success(response->status))
    co_return std::unexpected(
        SyncFailure{"chat sync snapshot failed: " + status_text(response->status), response->status});
  auto snapshot = read_remote_snapshot(response->body);
  if (!snapshot) co_return std::unexpected(SyncFailure{snapshot.error().detail(), std::nullopt});
  co_return std::move(*snapshot);
}

// Makes a single attempt without a token refresh: a 401 comes back as error text like other bad
// statuses. On success the answer's body is not read.
runtime::Task<std::expected<void, std::string>> request_cloud_session(config::ConfigService& cfg, std::string method,
                                                                      std::string session_id,
                                                                      std::optional<json> body) {
  auto auth = cloud_auth(cfg);
  if (!auth) co_return std::unexpected(std::string("未登录，无法同步云端会话"));
  auto client = cloud_chat_sync_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::optional<std::string> text;
  if (body) text = body->dump(-1, ' ', false, json::error_handler_t::replace);
  auto request = cloud_request(std::move(method), auth->base_url + cloud_session_path(session_id), auth->access_token,
                               std::move(text));
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(client_error_text(response.error()));
  if (!success(response->status))
    co_return std::unexpected("cloud session update failed: " + status_text(response->status));
  co_return std::expected<void, std::string>{};
}

// An absent status compares unequal to 401, so failures without an HTTP answer give false.
bool is_unauthorized_error(const SyncFailure& failure) { return failure.status == 401; }

// First looks whether the stored token has already changed. If two calls were refused with token A
// and one has since stored B, the other takes B here without a second refresh.
runtime::Task<std::optional<std::string>> refresh_cloud_auth(config::ConfigService& cfg, std::string refused) {
  if (auto current = cloud_auth(cfg); current && current->access_token != refused) co_return current->access_token;
  // The cloud has just refused the stored token, so its recorded expiry says
  // nothing: ask for a refresh whatever that expiry is.
  auto refreshed = co_await orvane::auth::refresh_auth_tokens_with_min_validity(cfg, std::numeric_limits<std::int64_t>::max());
  if (!refreshed) co_return std::nullopt;
  auto after = cloud_auth(cfg);
  // A refresh can succeed and still leave the refused token in place; returning it would only
  // repeat the refusal.
  if (!after || after->access_token == refused) co_return std::nullopt;
  co_return after->access_token;
}

// Being signed out or failing to sync is not an error here: both give a snapshot built from
// nullopt. Only a client that cannot be created returns an error.
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> sync_snapshot(config::ConfigService& cfg,
                                                                               storage::read_pool::ReadPool& pool) {
  auto auth = cloud_auth(cfg);
  if (!auth) co_return cloud_chat_snapshot(std::nullopt);
  auto owner = current_owner_user_id(cfg);
  auto client = cloud_chat_sync_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto snapshot = co_await sync_run(cfg, pool, **client, std::move(*auth), std::move(owner));
  co_return cloud_chat_snapshot(snapshot);
}

// Signed out gives an empty history, while a failed fetch gives an error, so the caller can tell
// the two apart.
runtime::Task<std::expected<std::vector<CloudChatMessage>, std::string>> load_cloud_history(
    config::ConfigService& cfg, std::string session_id) {
  auto auth = cloud_auth(cfg);
  if (!auth) co_return std::vector<CloudChatMessage>{};
  // Named first: g++ 12 destroys a temporary built inside a co_await twice.
  const auto default_limit = http::Request{}.timeout;
  http::Client client;
  // Uses the HTTP client's default timeout instead of the sync timeout.
  auto fetched = co_await fetch_remote_snapshot(client, auth->base_url, auth->access_token, default_limit);
  if (!fetched) co_return std::unexpected(std::move(fetched.error().text));
  std::vector<CloudChatMessage> kept;
  // The snapshot holds messages of other sessions as well. Matching ones keep their order and are
  // moved out, since `fetched` is not used afterwards.
  for (auto& m : fetched->messages)
    if (m.session_id == session_id) kept.push_back(std::move(m));
  co_return kept;
}

}  // namespace orvane::chat::sync
