#include "storage/reply.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace orvane::storage::write_actor {

namespace asio = boost::asio;

// A channel of one place: a value sent before the receiver waits stays
// buffered. Closing it (only when no value was sent) wakes the receiver.
template <typename T>
class ReplyState {
 public:
  explicit ReplyState(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)> channel;
};

template <typename T>
ReplySender<T>& ReplySender<T>::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->channel.close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <typename T>
ReplySender<T>::~ReplySender() {
  if (state_) state_->channel.close();
}

template <typename T>
void ReplySender<T>::send(Result<T> answer) {
  if (!state_) return;
  state_->channel.try_send(boost::system::error_code{}, std::move(answer));
  state_.reset();
}

template <typename T>
runtime::Task<Result<T>> ReplyReceiver<T>::receive() {
  auto state = state_;
  // No structured bindings across co_await: g++ 12 destroys them twice.
  auto received = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(received)) co_return fail(OrvaneError::write_actor_closed());
  co_return std::move(std::get<1>(received));
}

template <typename T>
ReplyPair<T> make_reply(const asio::any_io_executor& executor) {
  auto state = std::make_shared<ReplyState<T>>(executor);
  return ReplyPair<T>{ReplySender<T>(state), ReplyReceiver<T>(state)};
}

template class ReplySender<void>;
template class ReplySender<std::uint64_t>;
template class ReplyReceiver<void>;
template class ReplyReceiver<std::uint64_t>;
template ReplyPair<void> make_reply<void>(const asio::any_io_executor&);
template ReplyPair<std::uint64_t> make_reply<std::uint64_t>(const asio::any_io_executor&);

}  // namespace orvane::storage::write_actor
