// Which chat sessions have a prompt in flight through the bridge: at most one
// entry per session, from the prompt's reservation until its run settles, is
// cancelled or fails to start. An execution that settles before it is
// registered is remembered, so its registration frees the session at once.
// Not synchronised: the bridge state holds it behind a read-write lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::im_runtime::bridge {

struct ActiveExecution {
  std::string reservation_id;
  std::optional<std::string> execution_id;
  std::set<std::string> settled_executions;
};

enum class RegistrationOutcome { Registered, AlreadySettled, NotReserved };

class ActiveExecutionRegistry {
 public:
  // False, changing nothing, when the session already has an entry.
  bool reserve(const std::string& session_id, std::string reservation_id);
  bool is_reserved(const std::string& session_id, const std::string& reservation_id) const;
  RegistrationOutcome register_execution(const std::string& session_id, const std::string& reservation_id,
                                         const std::string& execution_id);
  void settle(const std::string& session_id, const std::string& execution_id);
  void release_execution(const std::string& session_id, const std::string& execution_id);
  // Removes an entry without a registered run; false otherwise.
  bool abort_pending(const std::string& session_id);
  void abort_reservation(const std::string& session_id, const std::string& reservation_id);
  std::optional<std::string> execution_id(const std::string& session_id) const;
  std::vector<std::pair<std::string, std::optional<std::string>>> scopes() const;

 private:
  std::map<std::string, ActiveExecution> entries_;
};

}  // namespace orvane::im_runtime::bridge
