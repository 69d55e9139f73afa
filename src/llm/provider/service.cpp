/*
 * Keeps provider accounts in two places, a database row and a credential-store document, and hands
 * their credentials to Pi. Reads take a pooled connection and then add whether a secret exists;
 * row changes go to the storage writer as one transaction. The two stores share no transaction, so
 * saving and deleting change the secret first and try to put it back when the row write fails. The
 * Pi methods check the account's provider against the caller's before they touch the secret.
 */
#include "llm/provider/service.hpp"

#include <nlohmann/json.hpp>

#include "io/redaction.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"

namespace orvane::llm::provider {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;

constexpr std::string_view kServiceLogTarget = "orvane::llm::provider";

// Both selects list the same columns in the same order, because account_from_row reads them by
// index.
constexpr const char* kSelectAccounts =
    "SELECT id, provider_id, display_name, auth_kind, non_secret_config_json,\n"
    "                    secret_ref, enabled, verification_status, last_tested_at, last_test_error_code\n"
    "               FROM llm_provider_accounts\n"
    "              ORDER BY provider_id, display_name, created_at";

constexpr const char* kSelectAccount =
    "SELECT id, provider_id, display_name, auth_kind, non_secret_config_json,\n"
    "                    secret_ref, enabled, verification_status, last_tested_at, last_test_error_code\n"
    "               FROM llm_provider_accounts WHERE id = ?";

// On conflict the row keeps its secret_ref and last_tested_at, while the status falls back to
// unverified and the last error is cleared, since earlier test results say nothing about the new
// settings.
constexpr const char* kUpsertAccount =
    "INSERT INTO llm_provider_accounts (\n"
    "                          id, provider_id, display_name, auth_kind, non_secret_config_json,\n"
    "                          secret_ref, enabled, verification_status, updated_at\n"
    "                      ) VALUES (?, ?, ?, ?, ?, ?, ?, 'unverified', datetime('now'))\n"
    "                      ON CONFLICT(id) DO UPDATE SET\n"
    "                          provider_id = excluded.provider_id,\n"
    "                          display_name = excluded.display_name,\n"
    "                          auth_kind = excluded.auth_kind,\n"
    "                          non_secret_config_json = excluded.non_secret_config_json,\n"
    "                          enabled = excluded.enabled,\n"
    "                          verification_status = 'unverified',\n"
    "                          last_test_error_code = NULL,\n"
    "                          updated_at = datetime('now')";

// A saved account is unverified again, so a default route through it could
// no longer be activated; a deleted one would leave a byok row without an
// account, which the table refuses. Either way the default route goes, in the
// same transaction as the account's own change.
constexpr const char* kClearDefaultRouteOf =
    "UPDATE llm_preferences\n"
    "   SET access_mode = NULL, provider_id = NULL, account_id = NULL, model_id = NULL,\n"
    "       updated_at = datetime('now')\n"
    " WHERE singleton_id = 1 AND account_id = ?";

constexpr const char* kDeleteAccount = "DELETE FROM llm_provider_accounts WHERE id = ?";

// Store errors may quote what they were given; logs only get them redacted.
std::string redacted(const OrvaneError& error) { return io::redaction::redact_sensitive_text(error.debug()); }

// Settings are taken whole or not at all. Text that does not parse, a non-object or a single
// non-string value gives an empty map: {"region":"x","n":1} yields nothing, not just the region.
// The false argument makes the parser return a discarded value instead of throwing.
StringMap config_from_column(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return {};
  StringMap out;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    out[key] = value.get<std::string>();
  }
  return out;
}

ProviderAccountSummary account_from_row(const storage::sqlite::Statement& row) {
  ProviderAccountSummary a;
  a.id = row.column_text(0);
  a.provider_id = row.column_text(1);
  a.display_name = row.column_text(2);
  a.auth_kind = row.column_text(3);
  // Index 5, the secret reference, is skipped: it is derived from the id when needed. has_secret
  // is filled in later by with_secret_presence.
  a.non_secret_config = config_from_column(row.column_text(4));
  a.enabled = row.column_int64(6) != 0;
  a.verification_status = row.column_text(7);
  a.last_tested_at = row.column_optional_text(8);
  a.last_test_error_code = row.column_optional_text(9);
  return a;
}

// Kinds whose credential can come from the environment, so read_pi_credential accepts a missing or
// unreadable stored secret for them.
bool uses_environment_credential(std::string_view auth_kind) {
  return auth_kind == "aws_default_chain" || auth_kind == "google_cloud" || auth_kind == "none";
}

// Tests the stored row for the marker, not the request, and requires the same provider and auth
// kind, so an edit cannot turn a sign-in account into another kind.
bool is_existing_signin_account(const ProviderAccountSummary& a, const UpsertProviderAccountRequest& r) {
  auto marker = a.non_secret_config.find(std::string(kSignInMarkerKey));
  return marker != a.non_secret_config.end() && marker->second == "true" && a.provider_id == r.provider_id &&
         a.auth_kind == r.auth_kind;
}

// Only the account's side is made canonical, so pi_provider has to arrive in canonical form to
// match.
Result<void> check_pi_route(const ProviderAccountSummary& account, std::string_view pi_provider,
                            std::string_view message) {
  if (canonical_pi_provider_id(account.provider_id) != pi_provider)
    return fail(OrvaneError::security_violation(std::string(message)));
  return {};
}

}  // namespace

LlmProviderService::LlmProviderService(std::shared_ptr<storage::StorageEngine> storage,
                                       std::shared_ptr<LlmSecretStore> secrets,
                                       std::shared_ptr<config::ConfigService> config)
    : storage_(std::move(storage)), secrets_(std::move(secrets)), config_(std::move(config)) {}

// Serves both the full list and the lookup of one account; an unknown id gives an empty list here,
// and get_account turns that into an error.
runtime::Task<Result<std::vector<ProviderAccountSummary>>> LlmProviderService::query_accounts(
    std::optional<std::string> id) {
  std::vector<ProviderAccountSummary> rows;
  {
    auto lease = co_await storage_->pool().acquire();
    if (!lease) co_return fail(lease.error());
    auto stmt = lease->connection().prepare(id ? kSelectAccount : kSelectAccounts);
    if (!stmt) co_return fail(stmt.error());
    if (id)
      if (auto bound = stmt->bind_text(1, *id); !bound) co_return fail(bound.error());
    while (true) {
      auto step = stmt->step();
      if (!step) co_return fail(step.error());
      if (!*step) break;
      rows.push_back(account_from_row(*stmt));
    }
  }
  // The credential store is asked after the connection went back to the pool.
  for (auto& row : rows) row = with_secret_presence(std::move(row));
  co_return rows;
}

runtime::Task<Result<std::vector<ProviderAccountSummary>>> LlmProviderService::list_accounts() {
  co_return co_await query_accounts(std::nullopt);
}

runtime::Task<Result<ProviderAccountSummary>> LlmProviderService::get_account(std::string id) {
  auto rows = co_await query_accounts(std::move(id));
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return fail(OrvaneError::invalid_input("LLM Provider 账号不存在"));
  co_return std::move(rows->front());
}

// A secret that cannot be read counts as absent, so one bad credential item does not make the
// whole account list fail. A document without content also counts as absent.
ProviderAccountSummary LlmProviderService::with_secret_presence(ProviderAccountSummary account) const {
  auto payload = read_payload(account.id);
  account.has_secret = payload && *payload && payload_has_content(**payload);
  return account;
}

// Three outcomes: a payload, an empty optional when nothing is stored, or an error when the store
// fails or the document cannot be read. Callers need the difference, because only some of them may
// go on after an error.
Result<std::optional<ProviderSecretPayload>> LlmProviderService::read_payload(const std::string& account_id) const {
  auto text = secrets_->get(secret_ref_for(account_id));
  if (!text) {
    if (is_missing_secret(text.error())) return std::optional<ProviderSecretPayload>{};
    return fail(text.error());
  }
  if (!*text) return std::optional<ProviderSecretPayload>{};
  auto payload = read_secret_payload(**text);
  if (!payload) return fail(payload.error());
  return std::optional<ProviderSecretPayload>(std::move(*payload));
}

runtime::Task<Result<ProviderAccountSummary>> LlmProviderService::upsert_account(UpsertProviderAccountRequest request) {
  if (!is_signin_account_request(request)) {
    if (auto valid = validate_account_request(request, false); !valid) co_return fail(valid.error());
    co_return co_await save_account(std::move(request));
  }
  // A sign-in account skips the catalog checks, so the page may only change
  // one that the sign-in flow made: never make one, nor turn another into one.
  std::optional<ProviderAccountSummary> found;
  if (request.id) {
    auto existing = co_await get_account(*request.id);
    // A failed lookup leaves found empty, so an unknown id and a storage error both end in the
    // refusal below.
    if (existing) found = std::move(*existing);
  }
  if (!found || !is_existing_signin_account(*found, request))
    co_return fail(OrvaneError::invalid_input("Provider 登录账号只能由 Provider 登录创建"));
  if (auto valid = validate_account_request(request, true); !valid) co_return fail(valid.error());
  co_return co_await save_account(std::move(request));
}

runtime::Task<Result<ProviderAccountSummary>> LlmProviderService::create_signin_account(std::string provider_id,
                                                                                       std::string display_name,
                                                                                       std::string auth_kind) {
  // No id is given, so save_account makes a new one. The marker set here is what later lets
  // upsert_account edit this account.
  UpsertProviderAccountRequest request{std::nullopt, std::move(provider_id), std::move(display_name),
                                       std::move(auth_kind), {{std::string(kSignInMarkerKey), "true"}}, {}, true};
  if (!is_signin_account_request(request)) co_return fail(OrvaneError::invalid_input("不支持的 LLM Provider"));
  if (auto valid = validate_account_request(request, true); !valid) co_return fail(valid.error());
  co_return co_await save_account(std::move(request));
}

// Writes the secret before the row, so a stored row does not announce a secret that failed to
// save. Both public paths validate the request before they come here; nothing is validated again.
runtime::Task<Result<ProviderAccountSummary>> LlmProviderService::save_account(UpsertProviderAccountRequest request) {
  std::string id = request.id ? *request.id : util::new_uuid_v4();
  std::string ref = secret_ref_for(id);

  // The secret the save replaces, put back if the row cannot be written.
  bool wrote_secret = false;
  std::optional<std::string> previous;
  // Empty secret_values mean "keep what is stored", so an edit of the name or settings leaves the
  // secret alone.
  if (!request.secret_values.empty()) {
    auto old = secrets_->get(ref);
    // A missing old secret is normal for a new account. Another read error stops the save before
    // anything has changed, because the old value could not be put back.
    if (old) previous = std::move(*old);
    else if (!is_missing_secret(old.error())) co_return fail(old.error());
    // The document is built from the request alone; a credential saved earlier by
    // write_pi_credential is not carried over.
    ProviderSecretPayload payload{1, std::nullopt, request.secret_values};
    if (auto stored = secrets_->set(ref, write_secret_payload(payload)); !stored) co_return fail(stored.error());
    wrote_secret = true;
  }

  json config(request.non_secret_config);
  std::vector<wa::Statement> statements;
  // Seven values for nine columns, in placeholder order: the status and the update time are set by
  // the SQL itself.
  statements.emplace_back(kUpsertAccount, std::vector<json>{id, request.provider_id,
                                                            std::string(util::trim_white_space(request.display_name)),
                                                            request.auth_kind, config.dump(), ref, request.enabled});
  statements.emplace_back(kClearDefaultRouteOf, std::vector<json>{id});
  auto written = co_await wa::request<void>(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
  if (!written) {
    if (wrote_secret) {
      // Undoing means restoring the old secret or, if there was none, removing the new one. A
      // failed undo is only logged, and the caller still gets the write error, which is the cause.
      auto restored = previous ? secrets_->set(ref, *previous) : secrets_->remove(ref);
      if (!restored)
        logging::warn(kServiceLogTarget, "Provider 账号保存失败后无法还原密钥",
                      {{"account_id", id}, {"error", redacted(restored.error())}});
    }
    co_return fail(written.error());
  }
  // Reads the row back, so the caller gets the stored state: trimmed name, reset status and the
  // current has_secret.
  co_return co_await get_account(std::move(id));
}

// Looks the account up first, so deleting an unknown id is an error and not a silent success.
runtime::Task<Result<void>> LlmProviderService::delete_account(std::string id) {
  auto account = co_await get_account(id);
  if (!account) co_return fail(account.error());
  std::string ref = secret_ref_for(id);

  // Kept to put back if the row cannot be removed; an unreadable secret is
  // still removed, it just cannot be restored.
  std::optional<std::string> previous;
  if (auto old = secrets_->get(ref)) previous = std::move(*old);
  // The secret goes before the row. If removing it fails, the account is still listed and the
  // deletion can be tried again; the other order could leave a secret that no account refers to.
  if (auto removed = secrets_->remove(ref); !removed) co_return fail(removed.error());

  std::vector<wa::Statement> statements;
  // The route is cleared before the account row is deleted, so the preferences row does not refer
  // to a deleted account at any point in the transaction.
  statements.emplace_back(kClearDefaultRouteOf, std::vector<json>{id});
  statements.emplace_back(kDeleteAccount, std::vector<json>{id});
  auto written = co_await wa::request<void>(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
  if (!written) {
    if (previous) {
      if (auto restored = secrets_->set(ref, *previous); !restored)
        logging::warn(kServiceLogTarget, "Provider 账号删除失败后无法还原密钥",
                      {{"account_id", id}, {"error", redacted(restored.error())}});
    }
    co_return fail(written.error());
  }
  co_return Result<void>{};
}

// Gives Pi the credential for an account: an environment one for kinds that use it, else the
// stored credential, else one converted from the older key values. An empty result means there is
// nothing to use; a wrong provider or an unreadable secret is an error.
runtime::Task<Result<std::optional<json>>> LlmProviderService::read_pi_credential(std::string pi_provider,
                                                                                 std::string account_id) {
  auto account = co_await get_account(std::move(account_id));
  if (!account) co_return fail(account.error());
  if (auto route = check_pi_route(*account, pi_provider, "LLM Provider 账号与 Pi Provider 路由不匹配"); !route)
    co_return fail(route.error());
  // A disabled account acts as if it had no credential; this is not an error.
  if (!account->enabled) co_return std::optional<json>{};

  // The result is not checked yet: environment kinds go on with empty values when the read failed,
  // and the other kinds report the error after that branch.
  auto payload = read_payload(account->id);
  if (uses_environment_credential(account->auth_kind)) {
    StringMap values = payload && *payload ? (*payload)->values : StringMap{};
    co_return std::optional<json>(pi_environment_credential(*account, values));
  }
  if (!payload) co_return fail(payload.error());
  if (!*payload) co_return std::optional<json>{};
  // A stored credential wins over the values beside it. It is validated on every read as well as
  // on writing.
  if (const auto& credential = (*payload)->credential) {
    if (auto valid = validate_pi_credential(*credential); !valid) co_return fail(valid.error());
    co_return std::optional<json>(*credential);
  }
  // The converted credential is returned but not saved, so the conversion runs again on the next
  // read.
  auto legacy = pi_credential_from_legacy_values(*account, (*payload)->values);
  if (!legacy) co_return fail(legacy.error());
  co_return std::optional<json>(std::move(*legacy));
}

// Replaces only the credential inside the secret document. The database row is not written, so
// verification status and default route stay as they are.
runtime::Task<Result<void>> LlmProviderService::write_pi_credential(std::string pi_provider, std::string account_id,
                                                                    json credential) {
  if (auto valid = validate_pi_credential(credential); !valid) co_return fail(valid.error());
  auto account = co_await get_account(std::move(account_id));
  if (!account) co_return fail(account.error());
  if (auto route = check_pi_route(*account, pi_provider, "LLM Provider 凭证写入路由不匹配"); !route)
    co_return fail(route.error());

  auto existing = read_payload(account->id);
  // Only a document that fails to parse is passed over. After a store failure the old contents are
  // unknown, and writing then could drop values that are still good.
  if (!existing && existing.error().kind() != OrvaneError::Kind::Serialization) co_return fail(existing.error());
  // An unreadable document holds nothing usable; the credential replaces it.
  ProviderSecretPayload payload = existing && *existing ? std::move(**existing) : ProviderSecretPayload{};
  payload.credential = std::move(credential);
  co_return secrets_->set(secret_ref_for(account->id), write_secret_payload(payload));
}

runtime::Task<Result<void>> LlmProviderService::delete_pi_credential(std::string pi_provider, std::string account_id) {
  auto account = co_await get_account(std::move(account_id));
  if (!account) co_return fail(account.error());
  if (auto route = check_pi_route(*account, pi_provider, "LLM Provider 凭证删除路由不匹配"); !route)
    co_return fail(route.error());

  std::string ref = secret_ref_for(account->id);
  auto existing = read_payload(account->id);
  if (!existing && existing.error().kind() != OrvaneError::Kind::Serialization) co_return fail(existing.error());
  // Nothing stored means nothing to delete, which counts as success, so a repeated call does no
  // harm.
  if (existing && !*existing) co_return Result<void>{};
  // The item goes entirely when it is unreadable or holds no values. With values such as an API
  // key, only the credential is cleared and the document is written back, and read_pi_credential
  // then converts those values again.
  if (!existing || (*existing)->values.empty()) co_return secrets_->remove(ref);
  ProviderSecretPayload payload = std::move(**existing);
  payload.credential.reset();
  co_return secrets_->set(ref, write_secret_payload(payload));
}

}  // namespace orvane::llm::provider
