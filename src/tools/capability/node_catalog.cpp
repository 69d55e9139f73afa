/*
 * Keeps tool capabilities in two tables under one lock: entries_ holds descriptors with their
 * compiled nodes, unread_ holds ids whose rows are still only in storage. Between lock holds an id
 * is in at most one of the two, and each method that writes keeps it so. Methods that need a
 * descriptor or node load unread rows first, which moves ids from unread_ to entries_, and then
 * take the lock for their own work. The loading methods lock for themselves, so they must be
 * called with no guard held.
 */
#include "tools/capability/node_catalog.hpp"

#include <algorithm>

#include "logging/logger.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::capability {

namespace {

constexpr std::string_view kCatalogTarget = "orvane::tools::capability";

}  // namespace

runtime::Task<void> CapabilityNodeCatalog::read_unread(std::vector<std::string> capability_ids) {
  // This copy keeps the engine alive during the unlocked load, even if insert_missing_unread
  // replaces storage_ meanwhile. That method sets storage_ before it adds ids, and nothing else
  // adds any.
  std::shared_ptr<storage::StorageEngine> storage;
  {
    auto guard = co_await lock_.read();
    storage = storage_;
  }
  auto rows = co_await load_tool_capability_rows(*storage, capability_ids);
  if (!rows) {
    logging::warn(kCatalogTarget, "读取工具能力快照失败", {{"error", rows.error().display()}});
    co_return;
  }
  auto guard = co_await lock_.write();
  for (auto& row : *rows) {
    if (!unread_.contains(row.capability_id)) continue;  // registered or removed meanwhile
    if (auto snapshot = read_tool_capability_row(row))
      entries_.try_emplace(row.capability_id,
                           CapabilityCatalogEntry{std::move(snapshot->descriptor), std::move(snapshot->node)});
  }
  // Drops every requested id, including those whose row was gone or did not verify, so they are
  // not tried again. After a failed load the early return above skips this, and the next use
  // retries.
  for (const auto& id : capability_ids) unread_.erase(id);
}

runtime::Task<void> CapabilityNodeCatalog::read_all_unread() {
  std::vector<std::string> ids;
  {
    auto guard = co_await lock_.read();
    ids.assign(unread_.begin(), unread_.end());
  }
  if (!ids.empty()) co_await read_unread(std::move(ids));
}

runtime::Task<ExecutableToolNodeV1> CapabilityNodeCatalog::upsert(ToolCapabilityDescriptorV1 descriptor) {
  ExecutableToolNodeV1 node = compile_executable_node(descriptor);
  auto guard = co_await lock_.write();
  std::string id = descriptor.capability_id;
  // A load already under way will now pass over its row for this id.
  unread_.erase(id);
  entries_.insert_or_assign(std::move(id), CapabilityCatalogEntry{std::move(descriptor), node});
  co_return node;
}

// The first guard ends with its block because read_unread needs the write lock. The id is then
// looked up again, since it may have been dropped, removed or left unread by a failed load; each
// of these gives nullopt.
runtime::Task<std::optional<ExecutableToolNodeV1>> CapabilityNodeCatalog::get(std::string capability_id) {
  {
    auto guard = co_await lock_.read();
    auto it = entries_.find(capability_id);
    if (it != entries_.end()) co_return it->second.node;
    if (!unread_.contains(capability_id)) co_return std::nullopt;
  }
  std::vector<std::string> ids{capability_id};
  co_await read_unread(std::move(ids));
  auto guard = co_await lock_.read();
  auto it = entries_.find(capability_id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second.node;
}

runtime::Task<std::vector<ExecutableToolNodeV1>> CapabilityNodeCatalog::list() {
  co_await read_all_unread();
  std::vector<ExecutableToolNodeV1> nodes;
  {
    auto guard = co_await lock_.read();
    nodes.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) nodes.push_back(entry.node);
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const auto& a, const auto& b) { return a.capability_id < b.capability_id; });
  co_return nodes;
}

runtime::Task<std::vector<CapabilityPair>> CapabilityNodeCatalog::mark_source_unavailable(std::string provider_id,
                                                                                         std::string reason) {
  // The provider id is known only from the descriptor, so unread rows must be loaded before they
  // can be matched.
  co_await read_all_unread();
  std::vector<CapabilityPair> changed;
  auto guard = co_await lock_.write();
  for (auto& [id, entry] : entries_) {
    if (entry.descriptor.source.provider_id != provider_id) continue;
    entry.descriptor.availability = CapabilityAvailabilityV1::unavailable(reason);
    entry.node = compile_executable_node(entry.descriptor);
    changed.emplace_back(entry.descriptor, entry.node);
  }
  co_return changed;
}

runtime::Task<std::vector<CapabilityPair>> CapabilityNodeCatalog::entries() {
  co_await read_all_unread();
  auto guard = co_await lock_.read();
  std::vector<CapabilityPair> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.emplace_back(entry.descriptor, entry.node);
  co_return out;
}

// Loads nothing, so an id answered here may still be dropped when its row is first read.
runtime::Task<std::unordered_set<std::string>> CapabilityNodeCatalog::ids() {
  auto guard = co_await lock_.read();
  std::unordered_set<std::string> out = unread_;
  for (const auto& [id, entry] : entries_) out.insert(id);
  co_return out;
}

runtime::Task<std::vector<CapabilityPair>> CapabilityNodeCatalog::realign_aliases(
    std::unordered_map<std::string, std::string> aliases) {
  co_await read_all_unread();
  std::vector<CapabilityPair> changed;
  auto guard = co_await lock_.write();
  for (auto& [id, entry] : entries_) {
    auto it = aliases.find(entry.descriptor.runtime_tool_id);
    // With aliases {"grep": "search"}, a "grep" entry whose alias is already "search" is skipped,
    // while one with alias "find" is changed and returned.
    if (it == aliases.end() || it->second == entry.descriptor.llm_alias) continue;
    entry.descriptor.llm_alias = it->second;
    entry.node = compile_executable_node(entry.descriptor);
    changed.emplace_back(entry.descriptor, entry.node);
  }
  co_return changed;
}

runtime::Task<void> CapabilityNodeCatalog::remove(std::string capability_id) {
  auto guard = co_await lock_.write();
  // Both tables are cleared, so a load under way cannot bring the id back.
  unread_.erase(capability_id);
  entries_.erase(capability_id);
}

runtime::Task<std::vector<bool>> CapabilityNodeCatalog::insert_missing(std::vector<CapabilityPair> pairs) {
  std::vector<bool> stored;
  stored.reserve(pairs.size());
  auto guard = co_await lock_.write();
  for (auto& [descriptor, node] : pairs) {
    std::string id = descriptor.capability_id;
    // An unread id counts as taken and answers false. Two pairs with the same new id answer true,
    // then false: the first one stays.
    stored.push_back(!unread_.contains(id) &&
                     entries_.try_emplace(std::move(id), CapabilityCatalogEntry{std::move(descriptor), std::move(node)})
                         .second);
  }
  co_return stored;
}

runtime::Task<std::size_t> CapabilityNodeCatalog::insert_missing_unread(std::shared_ptr<storage::StorageEngine> storage,
                                                                         std::vector<std::string> capability_ids) {
  std::size_t kept = 0;
  auto guard = co_await lock_.write();
  // Replaced even when no id is kept, and used from now on for ids left unread by earlier calls
  // too.
  storage_ = std::move(storage);
  for (auto& id : capability_ids) {
    if (entries_.contains(id)) continue;
    // Repeats count once: for [a, b, b] with a already in entries_, the answer is 1.
    kept += unread_.insert(std::move(id)).second ? 1 : 0;
  }
  co_return kept;
}

}  // namespace orvane::tools::capability
