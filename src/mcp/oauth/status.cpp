/*
 * Answers three questions about a plugin's authorization from two places: the metadata row in
 * SQLite and the token set in the secret store. load_oauth_meta is the common first step, and a
 * missing row ends each path early, as "none", false or an error. The status path then judges the
 * stored tokens locally, without a network request, while acquire_access_token sets up an
 * AuthorizationManager from the row and asks it for a token. Both reach the tokens through a
 * KeyringCredentialStore made for the call.
 */
#include "mcp/oauth/status.hpp"

#include "mcp/market/drafts.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/oauth_store.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/sqlite.hpp"
#include "util/json_reader.hpp"

namespace orvane::mcp::oauth {

namespace {

using nlohmann::json;

constexpr std::string_view kLoadMetaSql = R"sql(SELECT authorization_server_url, client_id, granted_scopes_json, has_client_secret, metadata_json
         FROM mcp_oauth_credentials WHERE plugin_id = ?)sql";

// The redirect URI of a refresh; only the authorization needs a real port.
constexpr std::string_view kRefreshRedirectUri = "http://127.0.0.1/oauth/mcp";

// Anything but a JSON array of strings reads as no scopes.
std::vector<std::string> scope_list(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value, which read_as refuses like
  // any other wrong type, so bad scopes never fail the whole row.
  auto read = util::read_as<std::vector<std::string>>(json::parse(text, nullptr, false));
  return read ? std::move(*read) : std::vector<std::string>{};
}

}  // namespace

nlohmann::ordered_json to_json(const McpOAuthStatus& status) {
  return {{"pluginId", status.plugin_id}, {"status", status.status}, {"scopes", status.scopes}};
}

std::string client_secret_credential_id(std::string_view plugin_id) {
  return "mcp-oauth-secret:" + std::string(plugin_id);
}

std::uint64_t now_epoch_secs() { return epoch_seconds(); }

runtime::Task<Text<std::optional<OAuthMetaRow>>> load_oauth_meta(storage::read_pool::ReadPool& pool,
                                                                 std::string plugin_id) {
  // Holds three outcomes: empty when no row came, an error when a column could not be read, or the
  // row itself. The callback writes it by reference, which works because this coroutine's frame
  // outlives the awaited read.
  std::optional<Text<OAuthMetaRow>> found;
  storage::RowFn on_row = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    // Only the first row counts; later ones are passed over.
    if (found) return {};
    storage::NamedRow row(stmt);
    OAuthMetaRow meta;
    std::string scopes;
    struct Column {
      std::string_view name;
      std::string& out;
    };
    // Each entry pairs a column with a reference to its destination, so the loop below fills meta
    // and scopes directly. These three columns are required: one that cannot be read as text makes
    // the load fail.
    const Column columns[] = {{"granted_scopes_json", scopes},
                              {"authorization_server_url", meta.authorization_server_url},
                              {"client_id", meta.client_id}};
    for (const auto& column : columns) {
      auto value = row.text(column.name);
      if (!value) {
        // The error is kept in found while the callback itself returns success, so it surfaces
        // after the read instead of as a failure of the query.
        found = std::unexpected(market::map_err(value.error()));
        return {};
      }
      column.out = std::move(*value);
    }
    auto secret = row.integer("has_client_secret");
    if (!secret) {
      found = std::unexpected(market::map_err(secret.error()));
      return {};
    }
    meta.granted_scopes = scope_list(scopes);
    meta.has_client_secret = *secret != 0;
    // A value that cannot be read as text becomes "{}", which has no endpoints and so makes
    // acquire_access_token run discovery.
    meta.metadata_json = row.text("metadata_json").value_or("{}");
    found = std::move(meta);
    return {};
  };
  auto reading = storage::for_each_row(pool, kLoadMetaSql, {json(std::move(plugin_id))}, std::move(on_row));
  auto read = co_await std::move(reading);
  // The checks go from outside in: the query failed, no row was seen, the row was unreadable, and
  // only then is the value taken.
  if (!read) co_return std::unexpected(market::map_err(read.error()));
  if (!found) co_return std::optional<OAuthMetaRow>{};
  if (!*found) co_return std::unexpected(std::move(found->error()));
  co_return std::optional(std::move(**found));
}

runtime::Task<Text<void>> exec_write(const storage::write_actor::WriteTx& writer, std::string_view sql, std::vector<json> params) {
  auto running = market::exec_with_params(writer, sql, std::move(params));
  co_return co_await std::move(running);
}

// Judges by the stored fields alone and asks no server, so a token revoked remotely still counts
// as usable here.
bool stored_credentials_usable(const StoredCredentials& credentials) {
  if (!credentials.token_response || !credentials.token_response->is_object()) return false;
  const json& response = *credentials.token_response;
  if (!response.contains("access_token")) return false;
  auto expires_in = response.find("expires_in");
  // Without an unsigned expires_in or a time of receipt no expiry can be computed, and the token
  // counts as usable.
  if (expires_in == response.end() || !expires_in->is_number_unsigned() || !credentials.token_received_at) return true;
  const std::uint64_t lifetime = expires_in->get<std::uint64_t>();
  const std::uint64_t received = *credentials.token_received_at;
  // The sum stops at UINT64_MAX instead of wrapping to a small, long past time. Received at 1000
  // with a lifetime of 3600, the token expires at 4600: at 4599 it is usable, at 4600 only a
  // refresh token still makes it so.
  const std::uint64_t expiry = received > UINT64_MAX - lifetime ? UINT64_MAX : received + lifetime;
  if (now_epoch_secs() < expiry) return true;
  auto refresh = response.find("refresh_token");
  return refresh != response.end() && !refresh->is_null();
}

runtime::Task<Text<McpOAuthStatus>> oauth_status_impl(storage::StorageEngine& storage,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id) {
  auto loading = load_oauth_meta(storage.pool(), plugin_id);
  auto meta = co_await std::move(loading);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  if (!*meta) co_return McpOAuthStatus::none(std::move(plugin_id));
  // plugin_id is copied here because the returned status takes it below.
  mcp::oauth_store::KeyringCredentialStore tokens(std::move(secrets), plugin_id);
  auto stored = tokens.load();
  if (!stored) co_return std::unexpected("读取 OAuth 凭证失败: " + stored.error().display());
  // A metadata row with no token entry is not "none": it gives "expired_needs_reauth", just like
  // an expired token without a refresh token.
  const bool usable = *stored && stored_credentials_usable(**stored);
  co_return McpOAuthStatus{std::move(plugin_id), usable ? "authorized" : "expired_needs_reauth",
                           std::move((*meta)->granted_scopes)};
}

runtime::Task<Text<bool>> oauth_credentials_available(storage::StorageEngine& storage,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id) {
  auto reading = oauth_status_impl(storage, std::move(secrets), std::move(plugin_id));
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->status == "authorized";
}

runtime::Task<Text<bool>> oauth_is_configured(storage::read_pool::ReadPool& pool, std::string plugin_id) {
  auto loading = load_oauth_meta(pool, std::move(plugin_id));
  auto meta = co_await std::move(loading);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  co_return meta->has_value();
}

// Loads the row, then gives the manager its credential store, metadata and client before asking
// for the token, since the request relies on all three. Each failure returns its own message.
runtime::Task<Text<std::string>> acquire_access_token(storage::read_pool::ReadPool& pool,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id, Network network) {
  auto loading = load_oauth_meta(pool, plugin_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(std::string("尚未完成 OAuth 授权，请先在插件详情里点「去授权」。"));
  // Refers into loaded, which must therefore stay untouched until the function returns.
  const OAuthMetaRow& meta = **loaded;

  auto created = AuthorizationManager::create(meta.authorization_server_url, std::move(network));
  if (!created) co_return std::unexpected("初始化 OAuth 失败: " + created.error().display());
  AuthorizationManager& manager = *created;
  // secrets is shared rather than moved, as the client secret is read from it further down.
  manager.set_credential_store(std::make_shared<mcp::oauth_store::KeyringCredentialStore>(secrets, plugin_id));

  auto metadata = json::parse(meta.metadata_json, nullptr, false);
  // The object and contains checks come first because operator[] on a mutable json would insert a
  // missing key or throw on a value such as an array.
  auto has = [&](const char* name) {
    return metadata.is_object() && metadata.contains(name) && metadata[name].is_string() &&
           !metadata[name].get<std::string>().empty();
  };
  // Both endpoints must be non-empty strings. With "{}" or only a token_endpoint, discovery
  // replaces the whole document for this call; the stored row is not updated.
  if (!has("authorization_endpoint") || !has("token_endpoint")) {
    auto discovering = manager.discover_metadata();
    auto discovered = co_await std::move(discovering);
    if (!discovered) co_return std::unexpected("发现 OAuth 授权服务器失败: " + discovered.error().display());
    metadata = std::move(*discovered);
  }
  manager.set_metadata(std::move(metadata));

  OAuthClientConfig client{meta.client_id, std::nullopt, meta.granted_scopes,
                                       std::string(kRefreshRedirectUri)};
  // The flag in the row decides whether a secret is expected; if it is set and the secret cannot
  // be read, the call fails here instead of going on without one.
  if (meta.has_client_secret) {
    auto secret = secrets->get_secret(client_secret_credential_id(plugin_id));
    if (!secret) co_return std::unexpected("读取 OAuth client_secret 失败: " + secret.error().display());
    client.client_secret = std::move(*secret);
  }
  if (auto configured = manager.configure_client(std::move(client)); !configured)
    co_return std::unexpected("配置 OAuth 客户端失败: " + configured.error().display());

  auto asking = manager.access_token();
  auto token = co_await std::move(asking);
  if (token) co_return std::move(*token);
  // This kind alone means the user must authorize again, so it gets its own message; other errors
  // carry their details.
  if (token.error().kind == OAuthError::Kind::AuthorizationRequired)
    co_return std::unexpected(std::string("OAuth 授权已失效，请在插件详情里重新授权。"));
  co_return std::unexpected("获取 OAuth 访问令牌失败: " + token.error().display());
}

}  // namespace orvane::mcp::oauth
