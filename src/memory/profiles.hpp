// The caller scope of every memory command and the profile registry of an
// account. The scope is the signed-in account (trimmed, "__local__" when
// nobody is signed in) and that account's active profile; asking for the
// profile while an account has none creates "default" / "Default" and makes it
// active. Failures here are texts: the commands turn them into faults.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

#include "config/fwd.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::memory {

template <typename T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::size_t kProfileNameMaxChars = 80;

struct MemoryProfile {
  std::string id;
  std::string name;
  bool active = false;
  std::string created_at;
  std::string updated_at;
};

void to_json(nlohmann::ordered_json& j, const MemoryProfile& profile);

// The settings' user_id normalised like every stored account, so profiles,
// entries, settings and skill folders of one account share one key.
std::string account_id(const config::ConfigService& settings);

runtime::Task<TextResult<std::string>> active_memory_profile(storage::StorageEngine& storage, std::string account);

// One write-actor transaction; the failure's display text, or "channel closed"
// when the actor dropped the answer.
runtime::Task<TextResult<void>> write_transaction(const storage::write_actor::WriteTx& writer,
                                                  std::vector<storage::write_actor::Statement> statements);

// The account's profiles, the active one first, the rest by creation time
// (the caller ensures the built-in profile first).
runtime::Task<TextResult<std::vector<MemoryProfile>>> list_profiles(storage::StorageEngine& storage,
                                                                    std::string account);
// A new inactive profile with the trimmed name (1 to 80 characters); its
// times are RFC 3339 readings of the clock.
runtime::Task<TextResult<MemoryProfile>> create_profile(storage::StorageEngine& storage, std::string account,
                                                        std::string name);
// Makes one of the account's own profiles active.
runtime::Task<TextResult<void>> switch_profile(storage::StorageEngine& storage, std::string account,
                                               std::string profile_id);

}  // namespace orvane::memory
