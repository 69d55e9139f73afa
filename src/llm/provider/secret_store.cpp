/*
 * Keeps account secrets in the platform credential store under one service name. Store failures
 * become internal errors, while an absent item gets an error of its own that is_missing_secret
 * recognises, so that callers can treat it as "nothing stored".
 */
#include "llm/provider/secret_store.hpp"

#include "platform/credential_store.hpp"

namespace orvane::llm::provider {

namespace {

// This text also identifies the error: is_missing_secret compares it exactly, so both have to use
// this constant.
constexpr std::string_view kMissingSecret = "LLM 凭证不存在，请重新填写。";

}  // namespace

std::string secret_ref_for(std::string_view account_id) {
  std::string ref = "provider-account:";
  ref += account_id;
  return ref;
}

bool is_missing_secret(const OrvaneError& error) {
  return error.kind() == OrvaneError::Kind::InvalidInput && error.detail() == kMissingSecret;
}

Result<void> SystemLlmSecretStore::set(std::string_view account, std::string_view secret) {
  auto stored = store_->set(kSecretService, account, secret);
  if (!stored) return fail(OrvaneError::internal("写入 LLM 系统密钥库失败: " + stored.error()));
  return {};
}

Result<std::optional<std::string>> SystemLlmSecretStore::get(std::string_view account) {
  auto read = store_->get(kSecretService, account);
  if (!read) return fail(OrvaneError::internal("读取 LLM 系统密钥库失败: " + read.error()));
  // An absent item is turned into an error here, so a successful result from this class holds a
  // value.
  if (!*read) return fail(OrvaneError::invalid_input(std::string(kMissingSecret)));
  return std::move(*read);
}

Result<void> SystemLlmSecretStore::remove(std::string_view account) {
  auto removed = store_->remove(kSecretService, account);
  if (!removed) return fail(OrvaneError::internal("删除 LLM 系统密钥库凭证失败: " + removed.error()));
  return {};
}

}  // namespace orvane::llm::provider
