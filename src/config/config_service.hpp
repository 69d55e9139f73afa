// The settings service: owns the one settings record for the life of the
// process. The record is loaded once, cached, handed out as copies, and stored
// (table node_config, node id "__app__") only under an optimistic revision
// check. Invariants:
// - Every stored change runs under one update lock, waiters in arrival order,
//   from the revision check until the cache holds the new record, so two
//   writers that read the same revision cannot both succeed.
// - The cache is swapped only after the write actor confirmed the store;
//   readers hold the cache lock just to copy and never wait for storage.
// - The stored JSON never holds a non-empty account token: tokens live in the
//   credential store, or, when it refuses them, in this process's cache only.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/auth_token_store.hpp"
#include "contracts/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::config {

inline constexpr std::string_view kAppNodeId = "__app__";

// What a sign-in or token refresh changes: the account's tokens and their
// expiry times.
struct AccountTokens {
  std::optional<std::string> device_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> access_token_expires_at;
  std::optional<std::int64_t> auth_session_expires_at;
};

class ConfigService {
 public:
  // load_with_token_store with default_token_store().
  static runtime::Task<Result<std::shared_ptr<ConfigService>>> load(storage::read_pool::ReadPool& pool,
                                                                    storage::write_actor::WriteTx writer);
  // Reads the stored record (or makes a new one, stored only by the first
  // update), takes the tokens from the token store, and moves tokens still
  // found in the stored JSON out of it. A stored record that cannot be read
  // is copied aside (node id "__app__.unreadable-<hash>") and the defaults
  // take its place. Fails with Storage when the query or the copy fails.
  static runtime::Task<Result<std::shared_ptr<ConfigService>>> load_with_token_store(
      storage::read_pool::ReadPool& pool, storage::write_actor::WriteTx writer,
      std::shared_ptr<token_store::AuthTokenStore> tokens);

  ConfigService(storage::write_actor::WriteTx writer, std::shared_ptr<token_store::AuthTokenStore> tokens,
                settings::AppSettings record);

  // A copy of the cached record, tokens included.
  settings::AppSettings get() const;

  // Stores a whole record whose settings_revision is the current one (else
  // Validation "settings_revision_conflict"), with the revision raised by one
  // (saturating); answers the record as stored, tokens included.
  runtime::Task<Result<settings::AppSettings>> update(settings::AppSettings record);

  // Applies just the token fields to the current record under the update
  // lock, so tokens the cloud has issued are never lost to a revision race.
  runtime::Task<Result<settings::AppSettings>> update_tokens(AccountTokens tokens);

  // Replaces device_token in the cache only: nothing is stored, the credential
  // store is not touched, the update lock is not taken.
  void set_transient_device_token(std::optional<std::string> token);

  // False after the credential store refused a token at the last store: the
  // tokens then live in this process only and the session ends with it.
  bool tokens_persisted() const { return tokens_persisted_.load(); }

 private:
  // With the update lock held: raises the revision, stores, swaps the cache.
  runtime::Task<Result<settings::AppSettings>> store_locked(settings::AppSettings record);
  // Moves one token of the copy about to be stored into the credential store;
  // false when the store refused it.
  bool stash_token_for_blob(std::optional<std::string>& token, std::string_view account);
  static runtime::Task<void> checkpoint_after_token_move(const storage::write_actor::WriteTx& writer);

  storage::write_actor::WriteTx writer_;
  std::shared_ptr<token_store::AuthTokenStore> tokens_;
  // get() is synchronous and called from any thread, so the cache sits behind
  // a plain readers-writer lock, held only to copy or swap.
  mutable std::shared_mutex cache_mutex_;
  settings::AppSettings cache_;
  runtime::AsyncMutex update_lock_;
  std::atomic<bool> tokens_persisted_{true};
};

}  // namespace orvane::config
