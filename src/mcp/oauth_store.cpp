/*
 * Maps the credential store's load, save and clear onto one secret-store entry holding the token
 * set as JSON text. Secret-store, parse and serialization failures all become OAuthError of kind
 * Internal, so callers see a single error type.
 */
#include "mcp/oauth_store.hpp"

#include "mcp/secret_store.hpp"

namespace orvane::mcp::oauth_store {

namespace {

using oauth::OAuthError;

std::unexpected<OAuthError> internal(std::string text) { return oauth::oauth_fail(OAuthError::Kind::Internal, std::move(text)); }

}  // namespace

std::string oauth_credential_id(std::string_view plugin_id) { return "mcp-oauth:" + std::string(plugin_id); }

oauth::OAuthResult<std::optional<oauth::StoredCredentials>> KeyringCredentialStore::load() {
  auto text = secrets_->get_secret(account_);
  if (!text) {
    // InvalidInput is how a missing entry is told apart from a failed read; it gives an empty
    // optional, not an error.
    if (text.error().kind() == OrvaneError::Kind::InvalidInput) return std::optional<oauth::StoredCredentials>{};
    return internal("读取 MCP OAuth 凭证失败: " + text.error().display());
  }
  auto parsed = oauth::parse_stored_credentials(*text);
  if (!parsed) return internal("解析 MCP OAuth 凭证失败: " + parsed.error());
  return std::optional(std::move(*parsed));
}

oauth::OAuthResult<void> KeyringCredentialStore::save(const oauth::StoredCredentials& credentials) {
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into a returned error
    // before anything is written.
    text = oauth::to_json(credentials).dump();
  } catch (const nlohmann::json::exception& e) {
    return internal("序列化 MCP OAuth 凭证失败: " + std::string(e.what()));
  }
  if (auto stored = secrets_->set_secret(account_, text); !stored)
    return internal("写入 MCP OAuth 凭证失败: " + stored.error().display());
  return {};
}

oauth::OAuthResult<void> KeyringCredentialStore::clear() {
  if (auto deleted = secrets_->delete_secret(account_); !deleted)
    return internal("删除 MCP OAuth 凭证失败: " + deleted.error().display());
  return {};
}

}  // namespace orvane::mcp::oauth_store
