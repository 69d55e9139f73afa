/*
 * An entry starts without an execution id, gains one when its run is registered, and is erased
 * when that run settles, is released or is aborted. Callers pass the id they hold and a mismatch
 * leaves the entry in place, so a late call for an earlier run cannot free a session that a newer
 * prompt has taken. abort_pending alone goes by the session, and needs the execution id still
 * unset.
 */
#include "im_runtime/bridge/execution_registry.hpp"

namespace orvane::im_runtime::bridge {

bool ActiveExecutionRegistry::reserve(const std::string& session_id, std::string reservation_id) {
  return entries_.try_emplace(session_id, ActiveExecution{std::move(reservation_id), std::nullopt, {}}).second;
}

bool ActiveExecutionRegistry::is_reserved(const std::string& session_id, const std::string& reservation_id) const {
  auto it = entries_.find(session_id);
  return it != entries_.end() && it->second.reservation_id == reservation_id;
}

RegistrationOutcome ActiveExecutionRegistry::register_execution(const std::string& session_id,
                                                                const std::string& reservation_id,
                                                                const std::string& execution_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.reservation_id != reservation_id) return RegistrationOutcome::NotReserved;
  // settle came first and left the id in the set. Storing it now would wait for a settle that has
  // already passed, and the session would stay busy.
  if (it->second.settled_executions.contains(execution_id)) {
    entries_.erase(it);
    return RegistrationOutcome::AlreadySettled;
  }
  it->second.execution_id = execution_id;
  return RegistrationOutcome::Registered;
}

void ActiveExecutionRegistry::settle(const std::string& session_id, const std::string& execution_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  // With no id stored, the entry's run is not known yet, so the settled id is kept for
  // register_execution to compare; an id from another run just never matches.
  if (!it->second.execution_id) it->second.settled_executions.insert(execution_id);
  else if (*it->second.execution_id == execution_id) entries_.erase(it);
}

void ActiveExecutionRegistry::release_execution(const std::string& session_id, const std::string& execution_id) {
  auto it = entries_.find(session_id);
  if (it != entries_.end() && it->second.execution_id == execution_id) entries_.erase(it);
}

bool ActiveExecutionRegistry::abort_pending(const std::string& session_id) {
  auto it = entries_.find(session_id);
  if (it == entries_.end() || it->second.execution_id) return false;
  entries_.erase(it);
  return true;
}

void ActiveExecutionRegistry::abort_reservation(const std::string& session_id, const std::string& reservation_id) {
  // The reservation id stays in the entry after registration, so a match erases a registered entry
  // too.
  if (is_reserved(session_id, reservation_id)) entries_.erase(session_id);
}

std::optional<std::string> ActiveExecutionRegistry::execution_id(const std::string& session_id) const {
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  // Empty also for an entry that is reserved but not yet registered; the caller cannot tell that
  // from no entry.
  return it->second.execution_id;
}

std::vector<std::pair<std::string, std::optional<std::string>>> ActiveExecutionRegistry::scopes() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(entries_.size());
  for (const auto& [session, entry] : entries_) out.emplace_back(session, entry.execution_id);
  return out;
}

}  // namespace orvane::im_runtime::bridge
