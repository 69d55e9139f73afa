// One-shot answer of a write operation: the actor sends one Result on the
// sender half, the caller awaits it on the receiver half. A sender dropped
// without an answer wakes the receiver with OrvaneError::WriteActorClosed, so
// an operation the actor never ran can never leave its caller waiting.
#pragma once

#include <cstdint>
#include <memory>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::storage::write_actor {

template <typename T>
class ReplyState;

template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  // Delivers the answer; later calls and a gone receiver are ignored.
  void send(Result<T> answer);

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  // The answer, or WriteActorClosed when the sender went without one.
  runtime::Task<Result<T>> receive();

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
struct ReplyPair {
  ReplySender<T> sender;
  ReplyReceiver<T> receiver;
};

template <typename T>
ReplyPair<T> make_reply(const boost::asio::any_io_executor& executor);

// Defined for the two answer types of the write operations.
extern template class ReplySender<void>;
extern template class ReplySender<std::uint64_t>;
extern template class ReplyReceiver<void>;
extern template class ReplyReceiver<std::uint64_t>;
extern template ReplyPair<void> make_reply<void>(const boost::asio::any_io_executor&);
extern template ReplyPair<std::uint64_t> make_reply<std::uint64_t>(const boost::asio::any_io_executor&);

}  // namespace orvane::storage::write_actor
