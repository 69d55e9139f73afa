// Lease files keep two tasks or processes off one candidate, one idempotency
// key or one skill folder. A lease is "leases/<id>.lease" in the review
// folder holding its time stamp in milliseconds; one older than five minutes
// is stale and may be taken over.
//
// Exclusion is real: the file appears with its stamp already written (a
// hard link of a finished temporary file), a stale lease is judged and
// replaced under an advisory lock that every remover of lease files takes,
// so two takers never both hold it, and a held lease is refreshed by its
// owner while the operation runs, so a long operation is never taken over.
// Release removes the file only while it is still the owner's.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "skills/procedural/context.hpp"

namespace orvane::skills::procedural {

inline constexpr std::int64_t kLeaseStaleMs = 300'000;
inline constexpr std::chrono::milliseconds kLeaseRefreshEvery{60'000};

class CandidateLease {
 public:
  struct Held;
  explicit CandidateLease(std::unique_ptr<Held> held);
  CandidateLease(CandidateLease&&) noexcept;
  CandidateLease& operator=(CandidateLease&&) noexcept;
  ~CandidateLease();  // releases

  const std::filesystem::path& path() const;

 private:
  std::unique_ptr<Held> held_;
};

// Lease ids: 1 to 96 ASCII letters, digits and "-".
Outcome<CandidateLease> acquire_lease(const std::filesystem::path& review_dir, std::string_view lease_id,
                                      std::chrono::milliseconds refresh_every = kLeaseRefreshEvery);

// Recovery: removes every lease file whose stamp is stale.
Outcome<void> remove_stale_leases(const std::filesystem::path& review_dir);

}  // namespace orvane::skills::procedural
