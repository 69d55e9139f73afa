// The own-key request audit: one row in llm_request_audit per call sent to a
// provider with the user's key (who, how long, outcome, error code, usage).
// Never a prompt, an answer or a credential. The caller waits only for a place
// in the write actor's queue and is never failed by the audit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/client/gateway_parts.hpp"
#include "llm/fwd.hpp"
#include "llm/records.hpp"
#include "runtime/runtime.hpp"

namespace orvane::llm::client {

inline constexpr std::string_view kAuditSql =
    "INSERT INTO llm_request_audit (id, access_mode, provider_id, account_id, model_id, latency_ms, status, "
    "error_category, usage_json) VALUES (?, 'byok', ?, ?, ?, ?, ?, ?, ?)";

runtime::Task<void> log_byok_audit(const StorageSlot& storage, const provider::ModelRoute& route, std::uint64_t latency_ms,
                                   std::string status, std::optional<std::string> error_category,
                                   std::optional<Json> usage);

}  // namespace orvane::llm::client
