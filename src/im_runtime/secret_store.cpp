/*
 * Hands each credential store call to the blocking pool as a closure and awaits its result.
 * Reading, writing and deleting share that shape and pass a failure's text through one helper that
 * picks a fixed code. The availability check is built on the read and tells absence from failure
 * by the error's kind.
 */
#include "im_runtime/secret_store.hpp"

#include "platform/credential_store.hpp"
#include "runtime/blocking.hpp"

// Each blocking call captures by reference: the coroutine frame outlives it,
// and a closure that owns nothing is safe in a co_await expression.

namespace orvane::im_runtime::secret_store {

namespace {

// An unreachable store outranks the caller's code: a read that fails this way reports
// "im_keychain_open_failed", not "im_keychain_read_failed".
OrvaneError store_error(const std::string& text, std::string_view code) {
  if (platform::is_store_unreachable(text)) return OrvaneError::internal("im_keychain_open_failed");
  return OrvaneError::internal(std::string(code));
}

}  // namespace

runtime::Task<Result<std::string>> ImSecretStore::get(std::string reference) {
  auto answer = co_await runtime::on_blocking(rt_, [&]() -> Result<std::string> {
    auto item = store_->get(kService, reference);
    if (!item) return fail(store_error(item.error(), "im_keychain_read_failed"));
    // The outer result tells whether the call worked, the inner one whether an item exists.
    if (!*item) return fail(OrvaneError::invalid_input("im_credentials_missing"));
    return std::move(**item);
  });
  co_return answer;
}

runtime::Task<Result<void>> ImSecretStore::set(std::string reference, std::string text) {
  auto answer = co_await runtime::on_blocking(rt_, [&]() -> Result<void> {
    auto stored = store_->set(kService, reference, text);
    if (!stored) return fail(store_error(stored.error(), "im_keychain_write_failed"));
    return {};
  });
  co_return answer;
}

runtime::Task<Result<void>> ImSecretStore::remove(std::string reference) {
  auto answer = co_await runtime::on_blocking(rt_, [&]() -> Result<void> {
    auto removed = store_->remove(kService, reference);
    if (!removed) return fail(store_error(removed.error(), "im_keychain_delete_failed"));
    return {};
  });
  co_return answer;
}

runtime::Task<Result<bool>> ImSecretStore::is_available(std::string reference) {
  auto item = co_await get(std::move(reference));
  if (item) co_return true;
  // Relies on get() giving a missing item this kind, while store_error() builds internal errors.
  if (item.error().kind() == OrvaneError::Kind::InvalidInput) co_return false;
  co_return fail(std::move(item.error()));
}

}  // namespace orvane::im_runtime::secret_store
