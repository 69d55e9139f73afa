/*
 * Takes one plugin from an authorization request to a stored OAuth grant. One coroutine runs the
 * whole sequence: catalog check, discovery, callback listener, client setup, browser, wait, code
 * exchange and finally the database row. A single AuthorizationManager carries the metadata, the
 * client and the pending state from step to step, so the order of calls on it matters. The
 * listener comes before the client because the redirect URI contains its port. The manager saves
 * the token set through its credential store, while the client secret and the metadata row are
 * written here after the exchange.
 */
#include "mcp/oauth/authorize.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

#include "auth/unicode_text.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/oauth_store.hpp"
#include "mcp/secret_store.hpp"
#include "platform/shell.hpp"
#include "storage/engine.hpp"
#include "util/json_reader.hpp"

namespace orvane::mcp::oauth {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Needs a unique constraint on plugin_id, which keeps one row per plugin. A repeated authorization
// overwrites all the rest except created_at, which keeps the time of the first one. The eight
// placeholders are bound by position, so a new column also needs its place in the vector built by
// upsert_oauth_meta.
constexpr std::string_view kUpsertMetaSql = R"sql(INSERT INTO mcp_oauth_credentials
            (plugin_id, authorization_server_url, client_id, granted_scopes_json,
             has_client_secret, metadata_json, credential_id, token_received_at, created_at, updated_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'))
         ON CONFLICT(plugin_id) DO UPDATE SET
            authorization_server_url = excluded.authorization_server_url,
            client_id = excluded.client_id,
            granted_scopes_json = excluded.granted_scopes_json,
            has_client_secret = excluded.has_client_secret,
            metadata_json = excluded.metadata_json,
            credential_id = excluded.credential_id,
            token_received_at = excluded.token_received_at,
            updated_at = datetime('now'))sql";

constexpr std::array<std::string_view, 5> kRequestFields = {"pluginId", "remoteUrl", "clientId", "clientSecret",
                                                            "scopes"};

// "/mcp//" becomes "/mcp", and "/" becomes empty. The result is a view into the caller's text and
// must not outlive it.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

// Fields are read in a fixed order and the first error returns at once, so a request with several
// bad fields reports just the earliest. The plugin ID and URL are required; the other three may
// stay unset.
Result<McpOAuthAuthorizeRequest> read_authorize_request(const json& value) {
  auto reader = util::FieldReader::lenient(value, "struct McpOAuthAuthorizeRequest", kRequestFields);
  if (!reader) return fail(reader.error());
  McpOAuthAuthorizeRequest request;
  auto plugin_id = reader->required<std::string>("pluginId");
  if (!plugin_id) return fail(plugin_id.error());
  auto remote_url = reader->required<std::string>("remoteUrl");
  if (!remote_url) return fail(remote_url.error());
  auto client_id = reader->nullable<std::string>("clientId");
  if (!client_id) return fail(client_id.error());
  auto client_secret = reader->nullable<std::string>("clientSecret");
  if (!client_secret) return fail(client_secret.error());
  auto scopes = reader->nullable<std::vector<std::string>>("scopes");
  if (!scopes) return fail(scopes.error());
  return McpOAuthAuthorizeRequest{std::move(*plugin_id), std::move(*remote_url), std::move(*client_id),
                                  std::move(*client_secret), std::move(*scopes)};
}

Text<void> validate_oauth_catalog_target(const market::McpMarketPlugin& plugin, std::string_view remote_url) {
  if (plugin.transport != "http" || plugin.auth_type != "oauth")
    return std::unexpected(std::string("该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。"));
  // An entry without a remote_url has nothing to compare, so it passes on transport and auth type
  // alone.
  if (!plugin.remote_url) return {};
  // Apart from trailing slashes this is an exact text comparison: "/mcp/" matches "/mcp", but
  // "/MCP" does not.
  if (without_trailing_slashes(*plugin.remote_url) != without_trailing_slashes(remote_url))
    return std::unexpected(std::string("OAuth 地址与官方插件目录不一致，已拒绝授权。"));
  return {};
}

// Success yields an empty list whatever came in: unset scopes, an empty list and blank entries all
// pass, and none is forwarded. A single entry such as "read" rejects the whole request.
Text<std::vector<std::string>> validate_requested_scopes(const std::optional<std::vector<std::string>>& scopes) {
  if (scopes && std::ranges::any_of(*scopes, [](const std::string& s) { return !auth::is_blank(s); }))
    return std::unexpected(
        std::string("当前插件目录没有声明机器可验证的 OAuth scope，已拒绝调用方自行扩大授权范围。"));
  return std::vector<std::string>{};
}

std::string metadata_json_text(const json& metadata) {
  static constexpr std::array<const char*, 8> kKnown = {
      "authorization_endpoint", "token_endpoint", "registration_endpoint", "issuer", "jwks_uri",
      "scopes_supported", "response_types_supported", "code_challenge_methods_supported"};
  if (!metadata.is_object()) return "{}";
  // The ordered type keeps insertion order, so the known names lead and the rest follow sorted by
  // name, as plain json iterates them. For {"a":1,"issuer":"x"} the text starts with three nulls,
  // then issuer "x", four more nulls, and "a" last.
  nlohmann::ordered_json out;
  // Indexing a const json requires the key to exist, hence the contains test first.
  for (const char* name : kKnown) out[name] = metadata.contains(name) ? metadata[name] : json(nullptr);
  for (const auto& [name, value] : metadata.items())
    if (!out.contains(name)) out[name] = value;
  // dump throws on strings that are not valid UTF-8. The fallback to an empty object lets the
  // authorization go on without the metadata text.
  try {
    return out.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

runtime::Task<Text<void>> upsert_oauth_meta(storage::StorageEngine& storage, std::string plugin_id,
                                            std::string remote_url, std::string client_id,
                                            std::vector<std::string> granted_scopes, bool has_client_secret,
                                            std::string metadata_json) {
  // The order must match the placeholders in kUpsertMetaSql. plugin_id is copied, not moved,
  // because the credential ID further down is derived from it. Scopes are stored as JSON text,
  // "[]" when there are none, and the row records only whether a client secret exists, not its
  // value.
  std::vector<json> params = {plugin_id,
                              std::move(remote_url),
                              std::move(client_id),
                              json(granted_scopes).dump(),
                              has_client_secret ? 1 : 0,
                              std::move(metadata_json),
                              mcp::oauth_store::oauth_credential_id(plugin_id),
                              now_epoch_secs()};
  auto writing = exec_write(storage.writer(), kUpsertMetaSql, std::move(params));
  co_return co_await std::move(writing);
}

// Ends in one of three ways: the "authorized" status, the plugin's current status when the user
// declines in the browser, or an error message. storage and shell are references used across
// suspensions, so the caller must keep both alive until the task finishes.
runtime::Task<Text<McpOAuthStatus>> mcp_oauth_authorize_impl(
    storage::StorageEngine& storage, std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
    platform::Shell& shell, McpOAuthAuthorizeRequest request, Network network,
    std::chrono::steady_clock::duration callback_deadline) {
  using Error = std::unexpected<std::string>;
  // This trimmed copy is used for the catalog check, the manager and the stored row, so all three
  // see the same text.
  const std::string remote_url(auth::trim_white_space(request.remote_url));
  if (remote_url.empty()) co_return Error("请先填写远程 MCP 地址，再发起授权。");
  auto finding = market::find_market_plugin(&storage.pool(), request.plugin_id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return Error(std::move(plugin.error()));
  if (auto valid = validate_oauth_catalog_target(*plugin, remote_url); !valid) co_return Error(valid.error());

  // Copied out because network is moved into the manager next, and the resolver is needed again to
  // check the browser URL.
  const mcp::sdk_client::ResolverContext resolver = network.resolver;

  auto created = AuthorizationManager::create(remote_url, std::move(network));
  if (!created) co_return Error("初始化 OAuth 失败: " + created.error().display());
  AuthorizationManager& manager = *created;
  manager.set_credential_store(std::make_shared<mcp::oauth_store::KeyringCredentialStore>(secrets, request.plugin_id));

  auto discovering = manager.discover_metadata();
  auto metadata = co_await std::move(discovering);
  if (!metadata)
    co_return Error("该地址未发现 OAuth 授权服务器（" + metadata.error().display() + "）。请确认这是支持 OAuth 的远程 MCP。");
  // Must be rendered before the document is moved into the manager on the next line.
  const std::string metadata_text = metadata_json_text(*metadata);
  manager.set_metadata(std::move(*metadata));

  auto executor = co_await asio::this_coro::executor;
  // Listening starts before the browser opens, so even an immediate redirect finds the port open.
  auto binding = bind_callback_listener(executor);
  auto bound = co_await std::move(binding);
  if (!bound) co_return Error("无法启动本机授权回调: " + bound.error().display());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound->port()) + "/oauth/mcp";

  auto scopes = validate_requested_scopes(request.scopes);
  if (!scopes) co_return Error(std::move(scopes.error()));

  OAuthClientConfig client;
  const std::string typed_id = request.client_id.value_or("");
  const std::string typed_secret_text = request.client_secret.value_or("");
  // An ID of only white space counts as not typed and leads to registration, where a typed secret
  // is not used. With a typed ID, a blank secret becomes nullopt, meaning a client without a
  // secret.
  if (const std::string typed(auth::trim_white_space(typed_id)); !typed.empty()) {
    const std::string typed_secret(auth::trim_white_space(typed_secret_text));
    client = {typed, typed_secret.empty() ? std::nullopt : std::optional(typed_secret), *scopes, redirect_uri};
  } else {
    auto registering = manager.register_client("Orvane", redirect_uri, *scopes);
    auto registered = co_await std::move(registering);
    if (!registered)
      co_return Error("该授权服务器不支持自动注册，请在配置里手填 client_id（" + registered.error().display() + "）。");
    client = std::move(*registered);
  }
  // Both values are copied before the client is moved into the manager; the secret store and the
  // metadata row need them after the exchange.
  const std::string client_id = client.client_id;
  const std::optional<std::string> client_secret = client.client_secret;
  if (auto configured = manager.configure_client(std::move(client)); !configured)
    co_return Error("配置 OAuth 客户端失败: " + configured.error().display());

  auto url = manager.authorization_url(*scopes);
  if (!url) co_return Error("生成授权链接失败: " + url.error().display());
  // The manager creates the state itself and hands back only the URL, so it is read from there.
  // Without it a callback could not be tied to this attempt.
  auto state = extract_query_param(*url, "state");
  if (!state || auth::is_blank(*state)) co_return Error("OAuth 授权链接缺少安全校验 state，请重试。");

  // The shell opens whatever handles the scheme: only a web page the policy accepts.
  auto checking = mcp::sdk_client::resolve_http_target(*url, resolver);
  if (auto checked = co_await std::move(checking); !checked)
    co_return Error("无法打开系统浏览器: " + checked.error().display());
  if (auto opened = shell.open_url(*url); !opened) co_return Error("无法打开系统浏览器: " + opened.error());

  auto waiting = wait_for_loopback_code(std::move(*bound), *state, callback_deadline);
  auto callback = co_await std::move(waiting);
  if (!callback) co_return Error(std::move(callback.error()));
  // Nothing has been written yet at this point, so declining leaves an earlier authorization as it
  // was and its status is reported.
  if (std::holds_alternative<CallbackCancelled>(*callback)) {
    auto current = oauth_status_impl(storage, secrets, request.plugin_id);
    co_return co_await std::move(current);
  }
  auto& code = std::get<CallbackCode>(*callback);

  // The state selects the PKCE verifier remembered when the URL was built. On success the token
  // set has already gone through the credential store.
  auto exchanging = manager.exchange_code_for_token(code.code, code.state);
  if (auto exchanged = co_await std::move(exchanging); !exchanged)
    co_return Error("OAuth 换取令牌失败: " + exchanged.error().display());
  const std::vector<std::string> granted = manager.granted_scopes();

  const std::string secret_account = client_secret_credential_id(request.plugin_id);
  // The account name depends only on the plugin, so a client without a secret must clear the one
  // an earlier client may have left there. The result of that deletion is ignored, so it cannot
  // fail the authorization.
  if (client_secret) {
    if (auto stored = secrets->set_secret(secret_account, *client_secret); !stored)
      co_return Error("保存 OAuth client_secret 失败: " + stored.error().display());
  } else {
    (void)secrets->delete_secret(secret_account);
  }

  auto upserting = upsert_oauth_meta(storage, request.plugin_id, remote_url, client_id, granted,
                                     client_secret.has_value(), metadata_text);
  if (auto written = co_await std::move(upserting); !written) co_return Error(std::move(written.error()));
  co_return McpOAuthStatus{request.plugin_id, "authorized", granted};
}

}  // namespace orvane::mcp::oauth
