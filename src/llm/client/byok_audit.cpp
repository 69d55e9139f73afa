/*
 * Turns the outcome of one own-key call into an insert for the write actor. A failed send ends as
 * a logged warning, so the caller sees no error from it.
 */
#include "llm/client/byok_audit.hpp"

#include "llm/provider/model_routes.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"

namespace orvane::llm::client {

runtime::Task<void> log_byok_audit(const StorageSlot& storage, const provider::ModelRoute& route, std::uint64_t latency_ms,
                                   std::string status, std::optional<std::string> error_category,
                                   std::optional<Json> usage) {
  // The copied pointer keeps the engine alive across the co_await even if the slot is replaced
  // meanwhile.
  auto engine = storage.get();
  if (!engine) co_return;
  auto reply = storage::write_actor::Reply<void>::create();
  Json usage_param = nullptr;
  if (usage) {
    // Usage is stored as JSON text; if dump throws, the row is still written with null usage.
    try {
      usage_param = usage->dump();
    } catch (const Json::exception&) {
      usage_param = nullptr;
    }
  }
  // The order must match the placeholders in kAuditSql; access_mode is a literal there and takes
  // no parameter.
  std::vector<Json> params{util::new_uuid_v4(),
                           route.provider_id,
                           route.account_id ? Json(*route.account_id) : Json(nullptr),
                           route.model_id,
                           latency_ms,
                           std::move(status),
                           error_category ? Json(*error_category) : Json(nullptr),
                           std::move(usage_param)};
  storage::write_actor::WriteOp op =
      storage::write_actor::ExecRawWithParams{std::string(kAuditSql), std::move(params), std::move(reply.first)};
  auto sent = co_await engine->writer().send(std::move(op));
  if (!sent) logging::warn("orvane::llm::client", "BYOK audit 投递失败", {{"error", sent.error().display()}});
}

}  // namespace orvane::llm::client
