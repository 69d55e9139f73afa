/*
 * Sends the run to the storage writer, waits for its reply and only then asks the promoter, so the
 * decision sees this run.
 */
#include "registry/execution_tracker.hpp"

#include "registry/schema_hasher.hpp"
#include "storage/engine.hpp"

namespace orvane::registry::execution_tracker {

namespace wa = storage::write_actor;

runtime::Task<Result<maturity_promoter::PromotionOffer>> record_execution(storage::StorageEngine& storage,
                                                                          std::string node_id,
                                                                          std::optional<nlohmann::json> output,
                                                                          bool succeeded) {
  std::optional<std::string> hash;
  // A failed run, or one without output, is sent without a hash.
  if (succeeded && output) hash = schema_hasher::compute_schema_hash(*output);
  auto counted = co_await wa::request<void>(storage.writer(), [&](wa::Done reply) {
    // `node_id` is copied because the promoter call below still needs it.
    return wa::RecordNodeExecution{node_id, std::move(hash), kHistoryWindow, std::move(reply)};
  });
  // If the run could not be recorded, no offer is decided.
  if (!counted) co_return fail(counted.error());
  co_return co_await maturity_promoter::check_promotion_signals(storage, std::move(node_id));
}

}  // namespace orvane::registry::execution_tracker
