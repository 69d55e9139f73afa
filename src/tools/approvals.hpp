// The pending tool-call approvals of the process. A waiting side (a UI action
// or a chat tool call that needs the user's decision) makes a channel with
// room for one answer, registers its sending side under an opaque key and
// keeps the receiving side; the approval commands look the key up and send
// the decision. The map's mutex is held only for an insert, a removal or a
// look-up, never while a value is sent. The owner removes its own entry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"

namespace orvane::tools {

// A user's decision on a pending tool call; absent and empty reasons differ.
struct ApprovalResponse {
  bool approved = false;
  std::optional<std::string> reason;
};

using ApprovalChannel = runtime::Channel<ApprovalResponse>;

// Copies share one sending side; when the last copy goes, the channel closes,
// so a waiter whose entry was replaced or dropped learns it at once.
class ApprovalSender {
 public:
  // False when the receiving side is gone (or goes while this waits for room).
  runtime::Task<bool> send(ApprovalResponse response) const;

 private:
  friend std::pair<ApprovalSender, class ApprovalReceiver> approval_channel();
  struct Side {
    explicit Side(std::shared_ptr<ApprovalChannel> c) : channel(std::move(c)) {}
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    ~Side() { channel->close(); }
    std::shared_ptr<ApprovalChannel> channel;
  };
  explicit ApprovalSender(std::shared_ptr<ApprovalChannel> channel) : side_(std::make_shared<Side>(std::move(channel))) {}
  std::shared_ptr<Side> side_;
};

// Dropping it closes the channel: later sends fail.
class ApprovalReceiver {
 public:
  ApprovalReceiver(ApprovalReceiver&&) noexcept = default;
  ApprovalReceiver& operator=(ApprovalReceiver&&) noexcept = default;
  ~ApprovalReceiver() {
    if (channel_) channel_->close();
  }
  // The answer, or nullopt once every sending side has gone unanswered.
  runtime::Task<std::optional<ApprovalResponse>> receive() const { return channel_->receive(); }

 private:
  friend std::pair<ApprovalSender, ApprovalReceiver> approval_channel();
  explicit ApprovalReceiver(std::shared_ptr<ApprovalChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<ApprovalChannel> channel_;
};

// A fresh channel with room for one answer.
std::pair<ApprovalSender, ApprovalReceiver> approval_channel();

class PendingToolApprovals {
 public:
  // Replaces (and drops) an older entry under the same key.
  runtime::Task<void> insert(std::string key, ApprovalSender sender);
  runtime::Task<void> remove(std::string key);
  // A second handle on the entry's sending side; the key is matched exactly.
  runtime::Task<std::optional<ApprovalSender>> find(std::string key);
  runtime::Task<std::size_t> size();

 private:
  runtime::AsyncMutex mutex_;
  std::map<std::string, ApprovalSender> senders_;  // guarded by mutex_
};

}  // namespace orvane::tools
