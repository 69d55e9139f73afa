// The capability node catalog: the registry's in-memory table from capability
// id to its current descriptor and the node compiled from it. Invariants: the
// key is the descriptor's (and node's) capabilityId, and the node is always
// compile_executable_node of the descriptor beside it. Every operation returns
// copies, so nothing outside holds a reference into the map; the lock is never
// held while callers wait on anything else. Restored rows may be kept unread:
// each is read (and verified) on first use, and one that does not read or
// verify is dropped then, as if it had never been restored.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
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
  // Sets llmAlias of each entry whose runtimeToolId has an alias in
  // `aliases` (tool name → alias) that differs, recompiles, and returns the
  // changed pairs.
  runtime::Task<std::vector<CapabilityPair>> realign_aliases(std::unordered_map<std::string, std::string> aliases);
  runtime::Task<void> remove(std::string capability_id);
  // Stores, under one lock, each pair whose capability id has no entry yet;
  // each node must already be the compilation of its descriptor. Answers, per
  // pair, whether it was stored.
  runtime::Task<std::vector<bool>> insert_missing(std::vector<CapabilityPair> pairs);
  // Keeps, under one lock and unread, each row whose capability id has no
  // entry yet; answers how many were kept.
  runtime::Task<std::size_t> insert_missing_unread(std::vector<StoredToolCapabilityRow> rows);

 private:
  // Reads the unread row of `capability_id`, or every unread row; the write
  // lock is held.
  void read_unread_locked(const std::string& capability_id);
  void read_all_unread_locked();
  runtime::Task<void> read_all_unread();

  runtime::AsyncRwLock lock_;
  std::unordered_map<std::string, CapabilityCatalogEntry> entries_;
  std::unordered_map<std::string, StoredToolCapabilityRow> unread_;
};

}  // namespace orvane::tools::capability
