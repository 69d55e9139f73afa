/*
 * Hands out a stored package list only while the circumstances it was read under still hold. The
 * caller takes a Reading before it starts the bridge and gives it to store with the fresh list; a
 * later find takes a new Reading and compares the two. File checks run outside the mutex, which
 * guards only the map.
 */
#include "agent_runtime/packages/list_cache.hpp"

#include <algorithm>

namespace orvane::agent_runtime::packages {

namespace {

namespace fs = std::filesystem;

// The NUL between the parts cannot occur in a real path, so "/a" with "b" never joins into the
// same key as "/ab".
std::string key_text(const PackageListCache::Key& key) {
  return key.agent_dir.string() + '\0' + key.cwd.string() + '\0' + (key.user_only ? "user" : "all");
}

bool all_installed(const std::vector<product::AgentPackageRecord>& records) {
  return std::ranges::all_of(records, [](const product::AgentPackageRecord& r) {
    std::error_code ec;
    return r.installed_path && fs::exists(*r.installed_path, ec);
  });
}

}  // namespace

PackageListCache::Reading PackageListCache::read(const Key& key, std::uint64_t generation) {
  return {generation, util::stamp_of(key.agent_dir / "settings.json"),
          util::stamp_of(key.cwd / ".pi" / "settings.json")};
}

std::optional<std::vector<product::AgentPackageRecord>> PackageListCache::find(const Key& key,
                                                                              std::uint64_t generation) const {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key_text(key)); it != entries_.end()) entry = it->second;
  }
  if (!entry || entry->reading != read(key, generation) || !all_installed(entry->records)) return std::nullopt;
  return std::move(entry->records);
}

void PackageListCache::store(const Key& key, const Reading& before, std::uint64_t generation_now,
                             const std::vector<product::AgentPackageRecord>& records) {
  if (read(key, generation_now) != before || !all_installed(records)) return;
  std::lock_guard lock(mutex_);
  // Nothing is evicted singly: at 64 entries the whole map is emptied first, even when this key is
  // already in it.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key_text(key)] = Entry{before, records};
}

}  // namespace orvane::agent_runtime::packages
