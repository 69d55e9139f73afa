/*
 * Stores the output of a run as a pending review row through the write actor and returns the new
 * row's id, which the caller passes on.
 */
#include "scripts/review_queue.hpp"

#include "scripts/content_hash.hpp"
#include "util/uuid.hpp"

namespace orvane::scripts::review_queue {

namespace wa = storage::write_actor;

runtime::Task<Result<std::string>> enqueue(const wa::WriteTx& tx, std::string audit_id, std::string node_id,
                                           const executor::ExecResult& result) {
  // Serialising comes first, so an output that can't be written as JSON fails before an insert is
  // requested.
  auto output = compact_json(result.output);
  if (!output) co_return fail(output.error());
  std::string review_id = util::new_uuid_v4();
  std::vector<wa::Json> params{review_id, std::move(audit_id), std::move(node_id), std::move(*output)};
  // The builder moves params out, so it can supply them only once.
  auto done = co_await wa::request<void>(tx, [&](wa::Done reply) {
    return wa::ExecRawWithParams{
        "INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status) VALUES (?, ?, ?, ?, 'pending')",
        std::move(params), std::move(reply)};
  });
  if (!done) co_return fail(done.error());
  co_return review_id;
}

}  // namespace orvane::scripts::review_queue
