// The cap on the connections a server keeps open at once, and who gives way
// when it is reached. Invariants:
// - At most `limit` connections are held; each is held from its admission
//   until it is forgotten or displaced.
// - A connection is unproven from its admission until `prove`: the server
//   says when (a first request that passed its checks).
// - At the cap a newcomer takes the place of the oldest unproven connection,
//   which the caller then closes; a proven one never gives its place up, so
//   when every place is proven the newcomer is refused.
// Not thread-safe: the server keeps it under the lock that guards whatever
// else it keeps per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace orvane::runtime {

template <typename Connection>  // a hashable handle, e.g. a shared pointer
class ConnectionCap {
 public:
  explicit ConnectionCap(std::size_t limit) : limit_(limit) {}

  struct Admission {
    bool admitted = false;
    std::optional<Connection> displaced{};  // for the caller to close
    bool cap_reached = false;  // this admission found the cap reached and the one before did not
  };

  Admission admit(Connection connection) {
    Admission admission;
    const bool full = places_.size() >= limit_;
    admission.cap_reached = full && !at_cap_;
    at_cap_ = full;
    if (full) {
      auto oldest = places_.end();
      for (auto it = places_.begin(); it != places_.end(); ++it)
        if (!it->second.proved && (oldest == places_.end() || it->second.serial < oldest->second.serial)) oldest = it;
      if (oldest == places_.end()) return admission;
      admission.displaced = oldest->first;
      places_.erase(oldest);
    }
    places_.emplace(std::move(connection), Place{++admitted_, false});
    admission.admitted = true;
    return admission;
  }

  void prove(const Connection& connection) {
    if (auto it = places_.find(connection); it != places_.end()) it->second.proved = true;
  }

  void forget(const Connection& connection) { places_.erase(connection); }

  bool empty() const { return places_.empty(); }

  template <typename Visit>
  void for_each(Visit visit) const {
    for (const auto& [connection, place] : places_) visit(connection);
  }

 private:
  struct Place {
    std::uint64_t serial;  // admission order
    bool proved;
  };

  std::size_t limit_;
  std::uint64_t admitted_ = 0;
  bool at_cap_ = false;
  std::unordered_map<Connection, Place> places_;
};

}  // namespace orvane::runtime
