#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace orvane::platform {

namespace {

SecretSchema make_schema() {
  SecretSchema schema{};  // the reserved members stay zero
  // Our own schema name, so items of other programs with the same attribute
  // names are never matched.
  schema.name = "com.orvanix.desktop.Credential";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = make_schema();
  return &kSchema;
}

// Takes ownership of the GError and gives its text.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown Secret Service error";
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(std::string_view service,
                                                                               std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                              nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return std::unexpected(take_message(error));
  }
  if (secret == nullptr) return std::optional<std::string>{};
  std::optional<std::string> value(secret);
  secret_password_free(secret);
  return value;
}

std::expected<void, std::string> SecretServiceStore::set(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
  // libsecret takes a C string of UTF-8; a NUL would silently cut the secret.
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
    return std::unexpected("the secret is not UTF-8 text without NUL bytes");
  std::string s(service), a(account), value(secret);
  std::string label = s + " " + a;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  if (!stored) return std::unexpected("the Secret Service did not store the item");
  return {};
}

std::expected<bool, std::string> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  return removed != FALSE;
}

}  // namespace orvane::platform
