/*
 * Forwards reads, writes and deletes of MCP secrets to the platform credential store and turns its
 * text errors into internal errors, so that an entry that is absent is the one case reported as
 * invalid input.
 */
#include "mcp/secret_store.hpp"

#include "platform/credential_store.hpp"

namespace orvane::mcp::secret_store {

namespace {

constexpr std::string_view kMissingSecret = "MCP 密钥不存在，请重新填写配置。";

}  // namespace

// Compares the whole detail text as well as the kind, so the constant above must stay the very
// text get_secret fails with.
bool is_missing_secret(const OrvaneError& error) {
  return error.kind() == OrvaneError::Kind::InvalidInput && error.detail() == kMissingSecret;
}

Result<void> SystemMcpSecretStore::set_secret(std::string_view key, std::string_view value) {
  auto stored = store_->set(kMcpSecretService, key, value);
  if (!stored) return fail(OrvaneError::internal("写入系统密钥库失败: " + stored.error()));
  return {};
}

Result<std::string> SystemMcpSecretStore::get_secret(std::string_view key) {
  auto read = store_->get(kMcpSecretService, key);
  if (!read) return fail(OrvaneError::internal("读取系统密钥库失败: " + read.error()));
  if (!*read) return fail(OrvaneError::invalid_input(std::string(kMissingSecret)));
  return std::move(**read);
}

Result<void> SystemMcpSecretStore::delete_secret(std::string_view key) {
  auto removed = store_->remove(kMcpSecretService, key);
  if (!removed) return fail(OrvaneError::internal("删除系统密钥库凭证失败: " + removed.error()));
  return {};
}

}  // namespace orvane::mcp::secret_store
