// The sign-in screen's remembered password: kept only in the OS credential
// store (service "orvane.auth.v2"), under an account named by the SHA-256 of
// the normalised e-mail address, so the address cannot be read back from the
// entry. Neither the password nor the address is ever logged or stored
// anywhere else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/fwd.hpp"

namespace orvane::auth {

// "remembered_login_password:" + hex SHA-256 of the address trimmed and with
// ASCII letters lower-cased; nothing for a blank address.
std::optional<std::string> remembered_login_password_account(std::string_view email);

std::optional<std::string> get_remembered_login_password(const config::token_store::AuthTokenStore& store,
                                                         std::string_view email);
// An empty password removes the entry.
std::expected<void, std::string> save_remembered_login_password(const config::token_store::AuthTokenStore& store,
                                                                std::string_view email, std::string_view password);
void clear_remembered_login_password(const config::token_store::AuthTokenStore& store, std::string_view email);

}  // namespace orvane::auth
