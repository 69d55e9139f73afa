#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A locked keyring whose unlock prompt nobody answers, or a bus that never
// replies, must not hold the calling thread forever: each call is cancelled
// once it has taken this long.
constexpr auto kCallLimit = std::chrono::seconds(25);

// After a call ran out of time the service is taken as unresponsive for a
// while, so one silent keyring costs one wait, not one per secret.
constexpr auto kUnresponsiveFor = std::chrono::minutes(5);
std::atomic<std::int64_t> g_unresponsive_until{0};

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::optional<std::string> refuse_while_unresponsive() {
  // One literal: g++ 12 misreports a joined text here (-Warray-bounds).
  static constexpr char kText[] = "credential store unreachable: the Secret Service did not answer in time";
  static_assert(std::string_view(kText).starts_with(kStoreUnreachable));
  if (now_ticks() < g_unresponsive_until.load()) return kText;
  return std::nullopt;
}

class CallDeadline {
 public:
  CallDeadline() : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, kCallLimit, [this] { return done_; })) {
        g_unresponsive_until = now_ticks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 kUnresponsiveFor).count();
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

// Takes ownership of the GError and gives its text, marked when the service
// itself could not be reached.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown Secret Service error";
  const bool unreachable = error->domain == G_DBUS_ERROR ||
                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR);
  if (unreachable) text.insert(0, kStoreUnreachable);
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(std::string_view service,
                                                                               std::string_view account) {
  if (auto refused = refuse_while_unresponsive()) return std::unexpected(*refused);
  std::string s(service), a(account);
  GError* error = nullptr;
  CallDeadline deadline;
  gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(), "account", a.c_str(),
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
  if (auto refused = refuse_while_unresponsive()) return std::unexpected(*refused);
  std::string s(service), a(account), value(secret);
  std::string label = s + " " + a;
  GError* error = nullptr;
  CallDeadline deadline;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               deadline.cancellable(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  if (!stored) return std::unexpected("the Secret Service did not store the item");
  return {};
}

std::expected<bool, std::string> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto refused = refuse_while_unresponsive()) return std::unexpected(*refused);
  std::string s(service), a(account);
  GError* error = nullptr;
  CallDeadline deadline;
  gboolean removed =
      secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_message(error));
  return removed != FALSE;
}

}  // namespace orvane::platform
