#include "config/config_service.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "logging/logger.hpp"
#include "storage/read_pool.hpp"
#include "util/sha256.hpp"

namespace orvane::config {

namespace {

using settings::AppSettings;
namespace wa = storage::write_actor;

constexpr std::string_view kLogTarget = "orvane::config";

constexpr const char* kUpsertSql =
    "INSERT INTO node_config (node_id, config, updated_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(node_id) DO UPDATE SET config = excluded.config, updated_at = datetime('now')";

struct TokenField {
  std::optional<std::string> AppSettings::*member;
  std::string_view account;
};

constexpr TokenField kTokenFields[] = {
    {&AppSettings::device_token, "device_token"},
    {&AppSettings::refresh_token, "refresh_token"},
};

// The stored JSON text, or nothing when the record was never stored.
runtime::Task<Result<std::optional<std::string>>> read_stored(storage::read_pool::ReadPool& pool) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return fail(lease.error());
  auto statement = lease->connection().prepare("SELECT config FROM node_config WHERE node_id = ?");
  if (!statement) co_return fail(statement.error());
  if (auto bound = statement->bind_text(1, kAppNodeId); !bound) co_return fail(bound.error());
  auto row = statement->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(statement->column_text(0));
}

bool holds_token(const std::optional<std::string>& token) { return token && !token->empty(); }

// A stored record that does not read is kept beside it, under a node id named
// after its content (so a row copied once is not copied again at every start),
// before the defaults take its place. Gives the copy's node id.
runtime::Task<Result<std::string>> keep_unreadable_aside(const wa::WriteTx& writer, const std::string& text) {
  std::string node_id = std::string(kAppNodeId) + ".unreadable-" + util::sha256_hex(text).substr(0, 16);
  auto written = co_await wa::request<void>(writer, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{
        "INSERT OR IGNORE INTO node_config (node_id, config, updated_at) VALUES (?, ?, datetime('now'))",
        {wa::Json(node_id), wa::Json(text)}, std::move(reply)};
  });
  if (!written) co_return fail(written.error());
  co_return node_id;
}

}  // namespace

runtime::Task<Result<std::shared_ptr<ConfigService>>> ConfigService::load(storage::read_pool::ReadPool& pool,
                                                                          wa::WriteTx writer) {
  co_return co_await load_with_token_store(pool, std::move(writer), default_token_store());
}

runtime::Task<Result<std::shared_ptr<ConfigService>>> ConfigService::load_with_token_store(
    storage::read_pool::ReadPool& pool, wa::WriteTx writer, std::shared_ptr<token_store::AuthTokenStore> tokens) {
  auto stored = co_await read_stored(pool);
  if (!stored) co_return fail(stored.error());
  AppSettings record = AppSettings::defaults();
  if (*stored) {
    auto read = settings::read_json_text(**stored);
    if (read) {
      record = std::move(*read);
    } else if (auto kept = co_await keep_unreadable_aside(writer, **stored); !kept) {
      co_return fail(kept.error());
    } else {
      // The application starts with the defaults; the first update replaces the row.
      logging::warn(kLogTarget, "设置记录无法读取，已另存一份并以默认设置启动",
                    {{"copy", *kept}, {"error", read.error().detail()}});
    }
  }

  // The credential store's token wins over whatever the JSON holds. A token
  // found only in the JSON was stored before tokens moved out of it; the
  // update below moves it into the credential store and rewrites the row
  // without it, even when the credential store refuses it (then the token
  // lives in this process only).
  bool legacy_token = false;
  for (const auto& field : kTokenFields) {
    if (auto token = tokens->get(field.account)) record.*field.member = std::move(*token);
    else legacy_token = legacy_token || holds_token(record.*field.member);
  }

  auto service = std::make_shared<ConfigService>(std::move(writer), std::move(tokens), std::move(record));
  if (legacy_token) {
    // Best effort: the record in memory is complete either way.
    auto moved = co_await service->update(service->get());
    if (!moved)
      logging::warn(kLogTarget, "旧版设置中的账户令牌迁移失败", {{"error", moved.error().debug()}});
    else
      co_await checkpoint_after_token_move(service->writer_);
  }
  co_return service;
}

// The old row's pages, token included, stay in the write-ahead log until a
// checkpoint copies the new ones over them and empties it.
runtime::Task<void> ConfigService::checkpoint_after_token_move(const wa::WriteTx& writer) {
  auto done = co_await wa::request<void>(writer, [](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{"PRAGMA wal_checkpoint(TRUNCATE)", {}, std::move(reply)};
  });
  if (!done) logging::warn(kLogTarget, "令牌迁移后的检查点失败", {{"error", done.error().debug()}});
}

ConfigService::ConfigService(wa::WriteTx writer, std::shared_ptr<token_store::AuthTokenStore> tokens,
                             AppSettings record)
    : writer_(std::move(writer)), tokens_(std::move(tokens)), cache_(std::move(record)) {}

AppSettings ConfigService::get() const {
  std::shared_lock lock(cache_mutex_);
  return cache_;
}

runtime::Task<Result<AppSettings>> ConfigService::update(AppSettings record) {
  auto guard = co_await update_lock_.lock();
  std::uint64_t current = 0;
  {
    std::shared_lock lock(cache_mutex_);
    current = cache_.settings_revision;
  }
  if (record.settings_revision != current) co_return fail(OrvaneError::validation("settings_revision_conflict"));
  co_return co_await store_locked(std::move(record));
}

runtime::Task<Result<AppSettings>> ConfigService::update_tokens(AccountTokens tokens) {
  auto guard = co_await update_lock_.lock();
  AppSettings record = get();
  record.device_token = std::move(tokens.device_token);
  record.refresh_token = std::move(tokens.refresh_token);
  record.access_token_expires_at = tokens.access_token_expires_at;
  record.auth_session_expires_at = tokens.auth_session_expires_at;
  co_return co_await store_locked(std::move(record));
}

void ConfigService::set_transient_device_token(std::optional<std::string> token) {
  std::unique_lock lock(cache_mutex_);
  cache_.device_token = std::move(token);
}

runtime::Task<Result<AppSettings>> ConfigService::store_locked(AppSettings record) {
  if (record.settings_revision < std::numeric_limits<std::uint64_t>::max()) ++record.settings_revision;

  AppSettings blob = record;
  bool persisted = true;
  for (const auto& field : kTokenFields) persisted = stash_token_for_blob(blob.*field.member, field.account) && persisted;
  auto text = settings::write_json_text(blob);
  if (!text) co_return fail(OrvaneError::other("AppSettings 序列化失败: " + text.error().detail()));

  auto written = co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{kUpsertSql, {wa::Json(std::string(kAppNodeId)), wa::Json(std::move(*text))},
                                 std::move(reply)};
  });
  if (!written) co_return fail(written.error());

  {
    std::unique_lock lock(cache_mutex_);
    cache_ = record;
  }
  tokens_persisted_ = persisted;
  co_return record;
}

bool ConfigService::stash_token_for_blob(std::optional<std::string>& token, std::string_view account) {
  if (!holds_token(token)) {
    tokens_->remove(account);
    return true;
  }
  bool kept = true;
  if (auto stored = tokens_->set(account, *token); !stored) {
    // Never the token itself: only which one, and the store's own text.
    logging::warn(kLogTarget, "账户令牌未能写入系统凭据存储，仅保留在本次运行的内存中",
                  {{"account", account}, {"error", stored.error()}});
    kept = false;
  }
  token.reset();
  return kept;
}

}  // namespace orvane::config
