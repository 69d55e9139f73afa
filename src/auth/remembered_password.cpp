/*
 * Keeps one remembered password per e-mail address in the token store. Reading, saving and
 * clearing all derive the entry name through the same function, so addresses that differ only in
 * ASCII case or surrounding white space share one entry.
 */
#include "auth/remembered_password.hpp"

#include "auth/unicode_text.hpp"
#include "config/auth_token_store.hpp"
#include "util/sha256.hpp"

namespace orvane::auth {

std::optional<std::string> remembered_login_password_account(std::string_view email) {
  std::string normalised(orvane::auth::trim_white_space(email));
  if (normalised.empty()) return std::nullopt;
  // Only ASCII letters are folded, whatever the locale. Changing this step changes the hash and
  // puts existing entries out of reach.
  for (char& c : normalised)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "remembered_login_password:" + util::sha256_hex(normalised);
}

std::optional<std::string> get_remembered_login_password(const config::token_store::AuthTokenStore& store,
                                                         std::string_view email) {
  auto account = remembered_login_password_account(email);
  if (!account) return std::nullopt;
  return store.get(*account);
}

std::expected<void, std::string> save_remembered_login_password(const config::token_store::AuthTokenStore& store,
                                                                std::string_view email, std::string_view password) {
  auto account = remembered_login_password_account(email);
  // A blank address names no entry, so saving succeeds with nothing stored.
  if (!account) return {};
  if (password.empty()) {
    store.remove(*account);
    return {};
  }
  if (auto stored = store.set(*account, password); !stored) return std::unexpected("保存登录密码失败: " + stored.error());
  return {};
}

void clear_remembered_login_password(const config::token_store::AuthTokenStore& store, std::string_view email) {
  if (auto account = remembered_login_password_account(email)) store.remove(*account);
}

}  // namespace orvane::auth
