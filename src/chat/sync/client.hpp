// The chat sync client: pushes the signed-in owner's local chat history to the cloud,
// fetches the cloud's snapshot for the page, and renames or archives one cloud
// session. The only state is the in-memory map of the last pushed watermark
// per owner. Messages are chosen by their change time (creation, rating
// change, or the run that filled the reply in), so a reply completed or
// re-rated after a push reaches the cloud with the next one. A refused token
// (HTTP 401) is renewed through the account's own refresh, under its lock and
// with its user check; nothing here writes the database.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/sync/wire.hpp"
#include "config/fwd.hpp"
#include "http/fwd.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::chat::sync {

// The whole limit of each request of a sync run and of the cloud session
// commands; tests shorten it.
inline constexpr std::chrono::seconds kSyncTimeout{12};
void set_sync_timeout_for_tests(std::chrono::milliseconds timeout);
inline constexpr std::int64_t kSessionLimit = 100;
inline constexpr std::string_view kLegacyOwnerKey = "__legacy__";

// A failed cloud request: its text, and the HTTP status when an answer came.
struct SyncFailure {
  std::string text;
  std::optional<int> status;
};

struct CloudAuth {
  std::string base_url;      // trailing "/" removed
  std::string access_token;  // trimmed
};

struct LastPushWatermarks {
  runtime::AsyncMutex mutex;
  std::map<std::string, std::optional<std::string>> by_owner;
};

std::expected<std::unique_ptr<http::Client>, std::string> cloud_chat_sync_client();
std::optional<CloudAuth> cloud_auth(const config::ConfigService& cfg);
std::optional<std::string> current_owner_user_id(const config::ConfigService& cfg);
std::string owner_watermark_key(const std::optional<std::string>& owner);
LastPushWatermarks& last_push_watermark();

runtime::Task<std::expected<void, SyncFailure>> push_local_snapshot(storage::read_pool::ReadPool& pool,
                                                                    http::Client& client, std::string base_url,
                                                                    std::string access_token,
                                                                    std::optional<std::string> owner);
// `timeout` is the request's whole limit.
runtime::Task<std::expected<RemoteSnapshot, SyncFailure>> fetch_remote_snapshot(http::Client& client,
                                                                                std::string base_url,
                                                                                std::string access_token,
                                                                                std::chrono::milliseconds timeout);
runtime::Task<std::expected<void, std::string>> request_cloud_session(config::ConfigService& cfg, std::string method,
                                                                      std::string session_id,
                                                                      std::optional<nlohmann::json> body);

// The cloud refused the token: an answer with status 401.
bool is_unauthorized_error(const SyncFailure& failure);

// A usable access token other than `refused`: one another caller stored
// meanwhile, or one the account refresh obtains now; absent when neither.
runtime::Task<std::optional<std::string>> refresh_cloud_auth(config::ConfigService& cfg, std::string refused);

// One sync run as chat_sync_snapshot answers it.
runtime::Task<std::expected<nlohmann::ordered_json, std::string>> sync_snapshot(config::ConfigService& cfg,
                                                                               storage::read_pool::ReadPool& pool);

// The messages of one cloud session from a fresh snapshot, in the cloud's
// order; signed out gives none. One request with the HTTP client's default
// limit, no refresh and no retry: the failure is the request's text.
runtime::Task<std::expected<std::vector<CloudChatMessage>, std::string>> load_cloud_history(
    config::ConfigService& cfg, std::string session_id);

}  // namespace orvane::chat::sync
