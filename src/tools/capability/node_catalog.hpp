// The capability node catalog: the registry's in-memory table from capability
// id to its current descriptor and the node compiled from it. Invariants: the
// key is the descriptor's (and node's) capabilityId, and the node is always
// compile_executable_node of the descriptor beside it. Every operation returns
// copies, so nothing outside holds a reference into the map; the lock is never
// held while callers wait on anything else. Restored rows may be kept unread,
// by capability id: the current row of each is read from storage (outside the
// lock) and verified on first use, and one that is gone, does not read or
// does not verify is dropped then, as if it had never been restored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "tools/capability/descriptor.hpp"
#include "tools/capability/executable_node.hpp"
#include "tools/capability/snapshot_store.hpp"

namespace orvane::tools::capability {

struct CapabilityCatalogEntry {
  ToolCapabilityDescriptorV1 descriptor;
  ExecutableToolNodeV1 node;
};

using CapabilityPair = std::pair<ToolCapabilityDescriptorV1, ExecutableToolNodeV1>;

class CapabilityNodeCatalog {
 public:
  // Compiles (outside the lock), stores the entry whole and returns the node.
  runtime::Task<ExecutableToolNodeV1> upsert(ToolCapabilityDescriptorV1 descriptor);
  runtime::Task<std::optional<ExecutableToolNodeV1>> get(std::string capability_id);
  // Ascending by capabilityId, byte order.
  runtime::Task<std::vector<ExecutableToolNodeV1>> list();
  // Every entry whose source's providerId equals `provider_id` becomes
  // unavailable with `reason` and is recompiled; returns the changed pairs.
  runtime::Task<std::vector<CapabilityPair>> mark_source_unavailable(std::string provider_id, std::string reason);
  // Copies of every entry's descriptor and node, taken together under one lock.
  runtime::Task<std::vector<CapabilityPair>> entries();
  // Every capability id in the catalog, read or not; nothing is copied but ids.
  runtime::Task<std::unordered_set<std::string>> ids();
  // Sets llmAlias of each entry whose runtimeToolId has an alias in
  // `aliases` (tool name → alias) that differs, recompiles, and returns the
  // changed pairs.
  runtime::Task<std::vector<CapabilityPair>> realign_aliases(std::unordered_map<std::string, std::string> aliases);
  runtime::Task<void> remove(std::string capability_id);
  // Stores, under one lock, each pair whose capability id has no entry yet;
  // each node must already be the compilation of its descriptor. Answers, per
  // pair, whether it was stored.
  runtime::Task<std::vector<bool>> insert_missing(std::vector<CapabilityPair> pairs);
  // Keeps, under one lock and unread, each capability id that has no entry
  // yet, its row to be read from `storage`; answers how many were kept.
  runtime::Task<std::size_t> insert_missing_unread(std::shared_ptr<storage::StorageEngine> storage,
                                                   std::vector<std::string> capability_ids);

 private:
  // Reads the rows of these unread ids, or of every unread id, and stores
  // those that read and verify. A failed read keeps the ids unread.
  runtime::Task<void> read_unread(std::vector<std::string> capability_ids);
  runtime::Task<void> read_all_unread();

  runtime::AsyncRwLock lock_;
  std::unordered_map<std::string, CapabilityCatalogEntry> entries_;
  std::unordered_set<std::string> unread_;
  std::shared_ptr<storage::StorageEngine> storage_;  // where the unread rows are
};

}  // namespace orvane::tools::capability
