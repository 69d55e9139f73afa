/*
 * Runs the revocation as a sequence: disable the plugin, clear its token set, then delete the
 * metadata row and, last, the configuration row. A failed disable, token clear or row delete
 * returns at once with its error, so the steps after it do not run.
 */
#include "mcp/oauth/revoke.hpp"

#include "mcp/market/enable.hpp"
#include "mcp/oauth_store.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"

namespace orvane::mcp::oauth {

runtime::Task<Text<McpOAuthStatus>> mcp_oauth_revoke_impl(const market::McpServices& services,
                                                          std::string plugin_id) {
  auto disabling = market::mcp_plugin_disable_impl(services, plugin_id);
  if (auto disabled = co_await std::move(disabling); !disabled)
    co_return std::unexpected("取消授权前断开插件失败，请重试: " + disabled.error());
  mcp::oauth_store::KeyringCredentialStore tokens(services.secrets, plugin_id);
  if (auto cleared = tokens.clear(); !cleared) co_return std::unexpected("清除 OAuth 凭证失败: " + cleared.error().display());
  (void)services.secrets->delete_secret(client_secret_credential_id(plugin_id));
  // The metadata row goes before the configuration row; if the second delete fails,
  // oauth_status_impl already reports "none" for this plugin.
  auto deleting_meta =
      exec_write(services.storage.writer(), "DELETE FROM mcp_oauth_credentials WHERE plugin_id = ?", {plugin_id});
  if (auto done = co_await std::move(deleting_meta); !done) co_return std::unexpected(std::move(done.error()));
  auto deleting_row =
      exec_write(services.storage.writer(), "DELETE FROM mcp_plugin_configs WHERE plugin_id = ?", {plugin_id});
  if (auto done = co_await std::move(deleting_row); !done) co_return std::unexpected(std::move(done.error()));
  // plugin_id is moved only here, since the steps above still needed it.
  co_return McpOAuthStatus::none(std::move(plugin_id));
}

}  // namespace orvane::mcp::oauth
