// The bridge's event ring: the newest 2,048 buffered events in cursor order,
// and per chat session (and per session and execution) the highest cursor
// dropped from the front and the highest gap mark. The marks only grow. Not
// synchronised: the bridge state holds it behind its own lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::im_runtime::bridge {

inline constexpr std::size_t kEventBufferCapacity = 2048;

struct BufferedEvent {
  std::string session_id;
  std::optional<std::string> execution_id;
  nlohmann::json payload;
  std::string source;  // "agent" or "permission"
  std::uint64_t cursor = 0;
};

class EventBuffer {
 public:
  void push(BufferedEvent event);
  // Copies of the session's events after `after`, oldest first; with an
  // execution id only that execution's (events without one never match).
  std::vector<BufferedEvent> events_after(const std::string& session_id, const std::optional<std::string>& execution_id,
                                          std::uint64_t after) const;
  void mark_gap(const std::string& session_id, const std::optional<std::string>& execution_id, std::uint64_t cursor);
  // An event dropped or a gap marked after `after`; with an execution id only
  // that execution's marks count.
  bool has_gap(const std::string& session_id, const std::optional<std::string>& execution_id,
               std::uint64_t after) const;

  std::size_t size() const { return events_.size(); }

 private:
  using ExecutionKey = std::pair<std::string, std::string>;

  std::deque<BufferedEvent> events_;
  std::map<std::string, std::uint64_t> evicted_by_session_;
  std::map<ExecutionKey, std::uint64_t> evicted_by_execution_;
  std::map<std::string, std::uint64_t> gaps_by_session_;
  std::map<ExecutionKey, std::uint64_t> gaps_by_execution_;
};

}  // namespace orvane::im_runtime::bridge
