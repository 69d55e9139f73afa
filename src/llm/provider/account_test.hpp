// Trying an own-key account: one tiny chat request whose outcome is recorded
// on the account row, and the listing of the account's models (falling back
// to the catalog's recommended models when the provider cannot list them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "http/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::llm::provider {

class LlmProviderService;
struct ProviderAccountSummary;

struct ProviderTestResult {
  bool ok = false;
  std::string provider_id;
  std::string account_id;
  std::string model_id;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error_code;
  std::string message;
};

nlohmann::ordered_json to_json(const ProviderTestResult& result);

inline constexpr std::string_view kMarkTestResultSql =
    "UPDATE llm_provider_accounts\n                         SET verification_status = ?, last_tested_at = "
    "datetime('now'),\n                             last_test_error_code = ?, updated_at = datetime('now')\n         "
    "              WHERE id = ?";

runtime::Task<Result<void>> mark_test_result(LlmProviderService& service, std::string account_id, bool ok,
                                             std::optional<std::string> error_code);

// Also hands back the account, so a passed test can clear its breaker.
struct AccountTestOutcome {
  ProviderTestResult result;
  std::shared_ptr<ProviderAccountSummary> account;
};

runtime::Task<Result<AccountTestOutcome>> test_account(LlmProviderService& service, std::shared_ptr<http::Client> http,
                                                       std::string account_id, std::string model_id);

runtime::Task<Result<std::vector<std::string>>> list_models(LlmProviderService& service,
                                                            std::shared_ptr<http::Client> http, std::string account_id);

}  // namespace orvane::llm::provider
