// Hands one operation to the write actor and waits for its answer, telling a
// stopped actor (WriteActorClosed) from one that dropped the reply unanswered
// (Other "write-actor reply 通道断开").
#pragma once

#include "chat/session.hpp"
#include "storage/write_actor.hpp"

namespace orvane::chat {

template <typename Build>
runtime::Task<Result<void>> write_and_wait(const storage::write_actor::WriteTx& tx, Build build) {
  auto reply = storage::write_actor::Reply<void>::create();
  // Built as a named value: g++ 12 mishandles temporaries inside co_await.
  storage::write_actor::WriteOp op = build(std::move(reply.first));
  auto sent = co_await tx.send(std::move(op));
  if (!sent) co_return fail(sent.error());
  auto answer = co_await reply.second.receive();
  if (!answer) co_return fail(session::reply_dropped());
  co_return std::move(*answer);
}

}  // namespace orvane::chat
