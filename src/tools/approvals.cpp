/*
 * Passes a user's decision to a waiting tool call through a one-slot channel, with a mutex-guarded
 * map to look the sender up by key. A look-up returns a copy of the stored sender, so the answer
 * is sent on that copy after the map's lock is gone.
 */
#include "tools/approvals.hpp"

namespace orvane::tools {

runtime::Task<bool> ApprovalSender::send(ApprovalResponse response) const {
  // The handle keeps the channel alive across the wait.
  auto side = side_;
  co_return co_await side->channel->send(std::move(response));
}

std::pair<ApprovalSender, ApprovalReceiver> approval_channel() {
  auto channel = std::make_shared<ApprovalChannel>(1);
  return {ApprovalSender(channel), ApprovalReceiver(channel)};
}

runtime::Task<void> PendingToolApprovals::insert(std::string key, ApprovalSender sender) {
  // Declared outside the locked block, because dropping the last copy of a sender closes its
  // channel.
  std::optional<ApprovalSender> replaced;
  {
    auto guard = co_await mutex_.lock();
    // try_emplace gets a copy, so sender still holds its side for the exchange below when the key
    // is taken.
    auto [it, inserted] = senders_.try_emplace(std::move(key), sender);
    if (!inserted) replaced = std::exchange(it->second, std::move(sender));
  }
  // The older sending side goes after the lock is released.
}

runtime::Task<void> PendingToolApprovals::remove(std::string key) {
  std::optional<ApprovalSender> removed;
  auto guard = co_await mutex_.lock();
  if (auto it = senders_.find(key); it != senders_.end()) {
    removed = std::move(it->second);
    senders_.erase(it);
  }
  guard.release();
}

runtime::Task<std::optional<ApprovalSender>> PendingToolApprovals::find(std::string key) {
  auto guard = co_await mutex_.lock();
  auto it = senders_.find(key);
  if (it == senders_.end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<std::size_t> PendingToolApprovals::size() {
  auto guard = co_await mutex_.lock();
  co_return senders_.size();
}

}  // namespace orvane::tools
