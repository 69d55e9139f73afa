/*
 * Keeps the latest events in a bounded queue and remembers, per session and per execution, the
 * highest cursor lost. A reader asks for the events after its cursor and whether something after
 * it is missing, through eviction or a marked gap. There is no locking here; BridgeState calls in
 * under its buffer lock.
 */
#include "im_runtime/bridge/event_buffer.hpp"

#include <algorithm>

namespace orvane::im_runtime::bridge {

namespace {

// A new key starts at 0, and a mark never goes down, whatever order the cursors come in.
template <typename Map, typename Key>
void raise(Map& map, Key&& key, std::uint64_t cursor) {
  auto& mark = map[std::forward<Key>(key)];
  mark = std::max(mark, cursor);
}

template <typename Map, typename Key>
bool above(const Map& map, const Key& key, std::uint64_t after) {
  auto it = map.find(key);
  return it != map.end() && it->second > after;
}

}  // namespace

void EventBuffer::push(BufferedEvent event) {
  events_.push_back(std::move(event));
  while (events_.size() > kEventBufferCapacity) {
    // The marks are raised before pop_front, which would leave this reference dangling. Once
    // cursor 5 is evicted, a reader after 4 has a gap and one after 5 has none.
    const BufferedEvent& oldest = events_.front();
    raise(evicted_by_session_, oldest.session_id, oldest.cursor);
    if (oldest.execution_id)
      raise(evicted_by_execution_, ExecutionKey{oldest.session_id, *oldest.execution_id}, oldest.cursor);
    events_.pop_front();
  }
}

std::vector<BufferedEvent> EventBuffer::events_after(const std::string& session_id,
                                                     const std::optional<std::string>& execution_id,
                                                     std::uint64_t after) const {
  // Events are in cursor order: skip the older ones without looking at them.
  auto first = std::upper_bound(events_.begin(), events_.end(), after,
                                [](std::uint64_t cursor, const BufferedEvent& e) { return cursor < e.cursor; });
  // With cursors 3, 5 and 8 and `after` 5, the scan starts at 8.
  std::vector<BufferedEvent> out;
  for (auto it = first; it != events_.end(); ++it) {
    if (it->session_id != session_id) continue;
    // When an execution is asked for, events that carry no execution id are left out too.
    if (execution_id && it->execution_id != execution_id) continue;
    out.push_back(*it);
  }
  return out;
}

void EventBuffer::mark_gap(const std::string& session_id, const std::optional<std::string>& execution_id,
                           std::uint64_t cursor) {
  raise(gaps_by_session_, session_id, cursor);
  if (execution_id) raise(gaps_by_execution_, ExecutionKey{session_id, *execution_id}, cursor);
}

bool EventBuffer::has_gap(const std::string& session_id, const std::optional<std::string>& execution_id,
                          std::uint64_t after) const {
  // Without an execution the session's marks decide, and they also rise with losses in its
  // executions. With one, only that execution's own marks count.
  if (!execution_id) return above(evicted_by_session_, session_id, after) || above(gaps_by_session_, session_id, after);
  const ExecutionKey key{session_id, *execution_id};
  return above(evicted_by_execution_, key, after) || above(gaps_by_execution_, key, after);
}

}  // namespace orvane::im_runtime::bridge
