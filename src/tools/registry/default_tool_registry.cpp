/*
 * Keeps three things in step: the live tools in a map, their capability entries in a catalog and
 * the stored snapshots of those entries. A registration changes the map under its write lock, then
 * the catalog, then storage, and finally realigns the aliases of other tools. Lookups, listings
 * and executions read an immutable view that is built on demand and dropped when tools or hidden
 * sources change. Attaching storage merges the stored rows with what is already registered; until
 * then nothing is persisted.
 */
#include "tools/registry/default_tool_registry.hpp"

#include <algorithm>
#include <chrono>

#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "tools/capability/canonical_json.hpp"
#include "tools/capability/record_io.hpp"
#include "tools/capability/snapshot_store.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::registry {

namespace {

using namespace capability;

constexpr std::string_view kTarget = "orvane::tools::registry";
// The attach compares stored rows with an availability made from this text, so a changed text
// would no longer match rows written with the old one.
constexpr std::string_view kRestoredReason = "runtime_not_registered_after_restart";
constexpr std::string_view kDisconnectedReason = "provider_disconnected";

// Names the tool as the caller asked for it, which may be an alias, not the resolved name.
OrvaneError unknown_tool(const std::string& requested) {
  return OrvaneError::invalid_input("工具不存在: " + requested);
}

// The names come in the map's unspecified order.
std::vector<std::string> names_of(const std::unordered_map<std::string, RegisteredTool>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& [name, tool] : tools) names.push_back(name);
  return names;
}

// The descriptor of a tool registered without capability data.
ToolCapabilityDescriptorV1 legacy_descriptor(const RegisteredTool& tool) {
  // The tool's name serves as capability id, runtime id and title. Safety facts nobody stated stay
  // empty instead of becoming false, and the source tag becomes the provider id so that hiding a
  // source also hides this capability. The alias is provisional: register_descriptor replaces it
  // with one worked out against all registered names.
  return ToolCapabilityDescriptorV1{
      .schema_version = 1,
      .capability_id = tool.name,
      .runtime_tool_id = tool.name,
      .capability_version = "legacy-v1",
      .llm_alias = llm_alias_for_internal_id(tool.name),
      .title = tool.name,
      .description = tool.description,
      .prompt_snippet = std::nullopt,
      .prompt_guidelines = {},
      .direct_intent_examples = {},
      .source = {.category = tool.category, .provider_id = tool.source_tag(), .provider_version = std::nullopt},
      .runtime = {.kind = "tool_registry", .version = std::nullopt},
      .input_schema = tool.parameters,
      .output_schema = std::nullopt,
      .schema_hash = canonical_schema_hash(tool.parameters, std::nullopt),
      .availability = CapabilityAvailabilityV1::available(),
      .safety = {.read_only = std::nullopt,
                 .destructive = std::nullopt,
                 .idempotent = std::nullopt,
                 .requires_approval = tool.requires_approval},
  };
}

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned holds. Parts of a millisecond are cut off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

runtime::Task<std::shared_ptr<const DefaultToolRegistry::View>> DefaultToolRegistry::view() {
  // The usual path: a finished view is returned without taking either lock.
  if (auto ready = view_.load()) co_return ready;
  // Built under both read locks, so no change can slip between the build and
  // the store; a change drops the view under a write lock.
  auto hidden = co_await hidden_lock_.read();
  // Taken after the hidden lock. Code that needs both locks must keep this order, or two tasks
  // could wait for each other.
  auto tools = co_await tools_lock_.read();
  // Another task may have built the view while this one waited for the locks.
  if (auto ready = view_.load()) co_return ready;
  auto built = std::make_shared<View>();
  for (const auto& [name, tool] : tools_) {
    auto tag = tool.source_tag();
    // A tool without a source has no tag and so cannot be hidden.
    if (!tag || !hidden_sources_.contains(*tag)) built->visible.emplace(name, tool);
  }
  // Aliases are worked out over all tools, hidden ones included, so hiding or publishing a source
  // does not shift the alias of any other tool.
  built->aliases = llm_tool_name_map(names_of(tools_));
  // The reverse map, from name to alias. Its views point into built->aliases, which must not
  // change while this map is in use.
  std::unordered_map<std::string_view, std::string_view> alias_of;
  alias_of.reserve(built->aliases.size());
  for (const auto& [alias, name] : built->aliases) alias_of.emplace(name, alias);
  std::vector<const RegisteredTool*> sorted;
  sorted.reserve(built->visible.size());
  for (const auto& [name, tool] : built->visible) sorted.push_back(&tool);
  // The hash map's order is unspecified; sorting by name gives the model the same list order for
  // the same set of tools.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  built->llm_tools.reserve(sorted.size());
  for (const auto* tool : sorted)
    built->llm_tools.push_back({.tool_type = "function",
                                .name = std::string(alias_of.at(tool->name)),
                                .description = tool->description,
                                .parameters = tool->parameters});
  // From here on the view is const. Readers share it without a lock, so a change has to produce a
  // new view and must not edit this one.
  std::shared_ptr<const View> ready = std::move(built);
  view_.store(ready);
  co_return ready;
}

// Copies the names under the lock and works out the aliases after releasing it. The result
// describes the moment of the copy.
runtime::Task<std::unordered_map<std::string, std::string>> DefaultToolRegistry::current_aliases() {
  std::vector<std::string> names;
  {
    auto guard = co_await tools_lock_.read();
    names = names_of(tools_);
  }
  co_return llm_aliases_by_name(names);
}

runtime::Task<Result<void>> DefaultToolRegistry::register_tool(RegisteredTool tool) {
  // Built in its own statement because the next line moves the tool away.
  auto descriptor = legacy_descriptor(tool);
  co_return co_await register_descriptor(std::move(tool), std::move(descriptor));
}

runtime::Task<Result<void>> DefaultToolRegistry::register_capability(RegisteredTool tool,
                                                                     ToolCapabilityRegistrationV1 r) {
  // Title, description and input schema come from the tool, the rest from the registration.
  // output_schema is copied, not moved, because the hash further down still reads it and the
  // members are initialised in order. The alias is provisional, as in legacy_descriptor.
  ToolCapabilityDescriptorV1 descriptor{
      .schema_version = 1,
      .capability_id = std::move(r.capability_id),
      .runtime_tool_id = tool.name,
      .capability_version = std::move(r.capability_version),
      .llm_alias = llm_alias_for_internal_id(tool.name),
      .title = tool.name,
      .description = tool.description,
      .prompt_snippet = std::move(r.prompt_snippet),
      .prompt_guidelines = std::move(r.prompt_guidelines),
      .direct_intent_examples = std::move(r.direct_intent_examples),
      .source = std::move(r.source),
      .runtime = std::move(r.runtime),
      .input_schema = tool.parameters,
      .output_schema = r.output_schema,
      .schema_hash = canonical_schema_hash(tool.parameters, r.output_schema),
      .availability = CapabilityAvailabilityV1::available(),
      .safety = r.safety,
  };
  co_return co_await register_descriptor(std::move(tool), std::move(descriptor));
}

// The common path of both kinds of registration. The tools lock covers only the map change and the
// alias calculation; the catalog and the database are awaited after it is released.
runtime::Task<Result<void>> DefaultToolRegistry::register_descriptor(RegisteredTool tool,
                                                                     ToolCapabilityDescriptorV1 descriptor) {
  std::unordered_map<std::string, std::string> aliases;
  {
    auto guard = co_await tools_lock_.write();
    if (tools_.contains(tool.name)) logging::warn(kTarget, "工具已存在，覆盖注册", {{"tool", tool.name}});
    logging::info(kTarget, "工具已注册",
                  {{"tool", tool.name},
                   {"capability_id", descriptor.capability_id},
                   {"category", log_name(tool.category)},
                   {"requires_approval", tool.requires_approval},
                   {"source", tool.source_tag().value_or("unknown")}});
    // The name is copied first because the tool is moved into the map, while the name is still
    // needed as key and for the alias lookup.
    std::string name = tool.name;
    tools_.insert_or_assign(name, std::move(tool));
    // Dropped while the write lock is held, so a view built under the read lock cannot bring the
    // old tool set back.
    view_.store(nullptr);
    // Worked out with the newcomer already in the map and under the same lock, so its alias fits
    // exactly this set of names.
    aliases = llm_aliases_by_name(names_of(tools_));
    descriptor.llm_alias = aliases.at(name);
  }
  auto node = co_await capability_catalog_.upsert(descriptor);
  auto persisted = co_await persist_capability_snapshot(std::move(descriptor), std::move(node));
  // The newcomer may have moved another tool's alias (a safe name claiming
  // an alias a hashed name held); keep those descriptors in line too.
  auto realigned = co_await realign_aliases(std::move(aliases));
  // The newcomer's write error is reported only now, so that a failed write does not keep the
  // other aliases from being realigned. If both steps failed, this error is the one returned.
  if (!persisted) co_return persisted;
  co_return realigned;
}

// The catalog changes the entries whose alias differs and hands them back, and each is then
// persisted. The first failed write ends the loop and is returned; the catalog has its new aliases
// by then.
runtime::Task<Result<void>> DefaultToolRegistry::realign_aliases(std::unordered_map<std::string, std::string> aliases) {
  auto changed = co_await capability_catalog_.realign_aliases(std::move(aliases));
  for (auto& [descriptor, node] : changed) {
    auto persisted = co_await persist_capability_snapshot(std::move(descriptor), std::move(node));
    if (!persisted) co_return persisted;
  }
  co_return Result<void>{};
}

runtime::Task<Result<void>> DefaultToolRegistry::unregister(std::string name) {
  {
    auto guard = co_await tools_lock_.write();
    // Unregistering an unknown name succeeds and leaves the view in place.
    if (tools_.erase(name) == 0) {
      logging::debug(kTarget, "注销不存在的工具，忽略", {{"tool", name}});
      co_return Result<void>{};
    }
    view_.store(nullptr);
    logging::info(kTarget, "工具已注销", {{"tool", name}});
  }
  // Ids are collected first and removed afterwards. Matching goes by runtime tool id, since a
  // capability id may differ from the name of the tool that runs it.
  std::vector<std::string> ids;
  for (const auto& node : co_await capability_catalog_.list())
    if (node.runtime_tool_id == name) ids.push_back(node.capability_id);
  for (auto& id : ids) co_await capability_catalog_.remove(std::move(id));
  // With one name gone, the aliases of the remaining tools may change, so they are worked out
  // again.
  co_return co_await realign_aliases(co_await current_aliases());
}

// Removes the live tools of a source but keeps their capabilities in the catalog, marked
// unavailable, whereas unregister removes the entries. The returned number counts tools taken from
// the map, not entries marked.
runtime::Task<Result<std::size_t>> DefaultToolRegistry::unregister_by_source(std::string tag) {
  std::size_t removed = 0;
  {
    auto guard = co_await tools_lock_.write();
    removed = std::erase_if(tools_, [&](const auto& entry) {
      // Tools without a source match no tag and stay.
      return entry.second.source && entry.second.source->matches_tag(tag);
    });
    if (removed > 0) view_.store(nullptr);
  }
  // Runs even when no live tool was removed, because the catalog can hold entries of this source
  // that have no tool in the map.
  auto marked = co_await capability_catalog_.mark_source_unavailable(tag, std::string(kDisconnectedReason));
  const std::size_t ghosts = marked.size();
  for (auto& [descriptor, node] : marked) {
    auto persisted = co_await persist_capability_snapshot(std::move(descriptor), std::move(node));
    if (!persisted) co_return fail(persisted.error());
  }
  logging::info(kTarget, "按来源批量注销工具", {{"source", tag}, {"removed", removed}, {"ghosts", ghosts}});
  if (auto realigned = co_await realign_aliases(co_await current_aliases()); !realigned)
    co_return fail(realigned.error());
  co_return removed;
}

// Hidden tools stay registered and keep their aliases; they are only left out of the view and the
// capability listings. The tag need not belong to any tool yet, so a source can be hidden first,
// filled and then published. Repeating the call changes nothing.
runtime::Task<Result<void>> DefaultToolRegistry::hide_source(std::string tag) {
  auto guard = co_await hidden_lock_.write();
  hidden_sources_.insert(std::move(tag));
  view_.store(nullptr);
  co_return Result<void>{};
}

runtime::Task<Result<void>> DefaultToolRegistry::publish_source(std::string tag) {
  auto guard = co_await hidden_lock_.write();
  // Erasing a tag that was not hidden does nothing, so publishing is repeatable too.
  hidden_sources_.erase(tag);
  view_.store(nullptr);
  co_return Result<void>{};
}

// Returns copies of the visible tools in no particular order; only the LLM list is sorted.
runtime::Task<Result<std::vector<RegisteredTool>>> DefaultToolRegistry::list() {
  auto view = co_await this->view();
  std::vector<RegisteredTool> out;
  out.reserve(view->visible.size());
  for (const auto& [name, tool] : view->visible) out.push_back(tool);
  co_return out;
}

runtime::Task<Result<std::vector<RegisteredTool>>> DefaultToolRegistry::list_by_category(ToolCapabilityCategoryV1 category) {
  auto view = co_await this->view();
  std::vector<RegisteredTool> out;
  for (const auto& [name, tool] : view->visible)
    if (tool.category == category) out.push_back(tool);
  co_return out;
}

// Hands out the view's own list without copying the schemas. A later registration replaces the
// registry's view but not this one, so the caller's list stays unchanged while it is held.
runtime::Task<Result<LlmToolList>> DefaultToolRegistry::to_llm_format() {
  auto view = co_await this->view();
  co_return LlmToolList(view, &view->llm_tools);  // shares the view's ownership
}

runtime::Task<Result<ToolResult>> DefaultToolRegistry::execute(std::string name, std::string call_id, Json arguments) {
  co_return co_await execute_with_runtime_context(std::move(name), std::move(call_id), std::move(arguments),
                                                  std::nullopt);
}

runtime::Task<Result<ToolResult>> DefaultToolRegistry::execute_with_runtime_context(
    std::string requested, std::string call_id, Json arguments, std::optional<ToolRuntimeContext> context) {
  // Started before the lookup, so the duration includes a view build if one is needed.
  const auto start = std::chrono::steady_clock::now();
  ToolHandler handler;
  std::string name;
  {
    auto view = co_await this->view();
    // Accepts an alias as well as an internal name. A hidden tool is not in visible, so it ends in
    // the same error as an unknown one.
    name = resolve_tool_name(requested, view->visible, view->aliases);
    auto it = view->visible.find(name);
    if (it == view->visible.end()) co_return fail(unknown_tool(requested));
    // Copying the shared handler lets the view go before the tool runs, and keeps the handler
    // alive if the tool is unregistered or replaced meanwhile.
    handler = it->second.handler;
  }
  auto output = co_await (*handler)(std::move(arguments), std::move(context));
  const std::uint64_t duration = elapsed_ms(start);
  if (output) {
    logging::info(kTarget, "工具执行成功", {{"tool", name}, {"llm_tool", requested}, {"duration_ms", duration}});
    co_return ToolResult::from_handler_output(std::move(name), std::move(call_id), std::move(*output), duration);
  }
  // A failing handler is still a successful Result: the error travels inside the ToolResult. Only
  // an unknown name makes the Result itself fail.
  std::string message = output.error().display();
  logging::warn(kTarget, "工具执行失败", {{"tool", name}, {"llm_tool", requested}, {"error", message}});
  co_return ToolResult::from_handler_error(std::move(name), std::move(call_id), std::move(message), duration);
}

runtime::Task<Result<bool>> DefaultToolRegistry::requires_approval(std::string requested) {
  auto view = co_await this->view();
  auto it = view->visible.find(resolve_tool_name(requested, view->visible, view->aliases));
  // An unknown name is an error here, because false would read as no approval needed.
  if (it == view->visible.end()) co_return fail(unknown_tool(requested));
  co_return it->second.requires_approval;
}

runtime::Task<Result<std::optional<RegisteredTool>>> DefaultToolRegistry::get(std::string requested) {
  auto view = co_await this->view();
  auto it = view->visible.find(resolve_tool_name(requested, view->visible, view->aliases));
  // An unknown or hidden name is an empty optional, not an error. validate_node_binding relies on
  // this to tell an offline runtime from a failure.
  if (it == view->visible.end()) co_return std::optional<RegisteredTool>{};
  co_return std::optional<RegisteredTool>(it->second);
}

// Compares the node's provider id with the hidden source tags; a node without a provider cannot be
// hidden.
runtime::Task<bool> DefaultToolRegistry::capability_is_hidden(const ExecutableToolNodeV1& node) {
  if (!node.source.provider_id) co_return false;
  auto guard = co_await hidden_lock_.read();
  co_return hidden_sources_.contains(*node.source.provider_id);
}

runtime::Task<Result<std::vector<ExecutableToolNodeV1>>> DefaultToolRegistry::list_capability_nodes() {
  std::vector<ExecutableToolNodeV1> kept;
  for (auto& node : co_await capability_catalog_.list())
    if (!co_await capability_is_hidden(node)) kept.push_back(std::move(node));
  co_return kept;
}

runtime::Task<std::optional<ExecutableToolNodeV1>> DefaultToolRegistry::get_capability_node(std::string capability_id) {
  auto node = co_await capability_catalog_.get(std::move(capability_id));
  // A hidden capability looks the same as one that does not exist, and validate_capability_binding
  // therefore rejects bindings to it as unknown.
  if (!node || co_await capability_is_hidden(*node)) co_return std::nullopt;
  co_return node;
}

runtime::Task<Result<void>> DefaultToolRegistry::persist_capability_snapshot(ToolCapabilityDescriptorV1 descriptor,
                                                                             ExecutableToolNodeV1 node) {
  std::shared_ptr<storage::StorageEngine> storage;
  {
    // The lock covers only the copy of the pointer. The copy keeps the engine alive through the
    // write without blocking an attach meanwhile.
    auto guard = co_await storage_lock_.read();
    storage = storage_;
  }
  if (!storage) co_return Result<void>{};  // the attach writes the catalog later
  co_return co_await upsert_tool_capability_snapshot(*storage, std::move(descriptor), std::move(node));
}

// Merges the database with the catalog and returns how many stored capabilities came back. The
// order is: choose and read rows, attach the engine, compare live entries, restore the others,
// then write all differences in one transaction.
runtime::Task<Result<std::size_t>> DefaultToolRegistry::attach_capability_storage(
    std::shared_ptr<storage::StorageEngine> storage) {
  // Only rows that may need comparing or writing are read whole: those of
  // capabilities registered so far, and those not marked as not registered.
  // Both reads come before the attach, so a failing one leaves the registry
  // without storage.
  auto current = co_await load_current_tool_capabilities(*storage);
  if (!current) co_return fail(current.error());
  const auto registered = co_await capability_catalog_.ids();
  std::vector<std::string> whole;
  std::vector<std::string> unread;
  // A row stays unread only if the index marks it as not registered and nothing has registered the
  // capability in this process; every other id is read whole.
  for (auto& capability : *current)
    (capability.not_registered && !registered.contains(capability.capability_id) ? unread : whole)
        .push_back(std::move(capability.capability_id));
  auto rows = co_await load_tool_capability_rows(*storage, std::move(whole));
  if (!rows) co_return fail(rows.error());
  {
    auto guard = co_await storage_lock_.write();
    // Must come before the catalog is listed. An entry added before the listing is compared below,
    // and one added after it already finds the storage and writes itself, so none falls between.
    storage_ = storage;
  }

  // Entries registered before the attach were not written: each is written
  // unless its stored row already holds it. A row holding the very text it
  // would be written with needs no reading; another one is read and compared
  // as read. Later registrations write themselves, and the restore below
  // leaves them alone; one that came after the rows were chosen is written.
  std::unordered_map<std::string_view, const StoredToolCapabilityRow*> stored;
  // The keys are views into the rows' ids, so rows must stay untouched while this map is used. The
  // restore loop moves ids out of the rows, but only after the last lookup.
  stored.reserve(rows->size());
  for (const auto& row : *rows) stored.emplace(row.capability_id, &row);
  std::vector<StoredToolCapabilitySnapshot> changed;
  std::unordered_set<std::string> live_ids;
  auto live = co_await capability_catalog_.entries();
  for (auto& [descriptor, node] : live) {
    // Recorded for every live entry, also the unchanged ones that continue below, because the
    // restore loop must skip them all. It has to happen before the descriptor is moved.
    live_ids.insert(descriptor.capability_id);
    auto it = stored.find(descriptor.capability_id);
    if (it != stored.end()) {
      // The cheap test first: equal text needs no parsing. The second test parses the row and
      // serialises it again, so a row that differs only in how its text is laid out is not
      // rewritten.
      if (row_holds(*it->second, descriptor, node)) continue;
      auto snapshot = read_tool_capability_row(*it->second);
      if (snapshot && to_json_text(snapshot->descriptor) == to_json_text(descriptor) &&
          to_json_text(snapshot->node) == to_json_text(node))
        continue;
    }
    changed.push_back({std::move(descriptor), std::move(node)});
  }

  // Every other stored capability comes back as not registered since the
  // restart; only a row that does not say so already is read now and written
  // again. The others stay unread until first used.
  const auto not_registered = CapabilityAvailabilityV1::unavailable(std::string(kRestoredReason));
  std::vector<CapabilityPair> restoring;
  // Each snapshot is kept with the position of its pair in restoring, which is also the position
  // of its answer in inserted.
  std::vector<std::pair<std::size_t, StoredToolCapabilitySnapshot>> rewritten;
  for (auto& row : *rows) {
    if (live_ids.contains(row.capability_id)) continue;
    // The row already says what the restore would write, so only its id is handed on.
    if (row_has_availability(row, not_registered)) {
      unread.push_back(std::move(row.capability_id));
      continue;
    }
    auto snapshot = read_tool_capability_row(row);
    // A row that does not verify is neither restored nor rewritten.
    if (!snapshot) continue;
    if (snapshot->descriptor.availability != not_registered) {
      snapshot->descriptor.availability = not_registered;
      // Changing the availability makes the old node stale, and the store accepts only a node that
      // is exactly the compilation of its descriptor.
      snapshot->node = compile_executable_node(snapshot->descriptor);
      // The size before the emplace below is the index this pair will get: with two pairs already
      // present it is 2, and inserted[2] answers for it. The snapshot is copied because the
      // original is moved next.
      rewritten.emplace_back(restoring.size(), *snapshot);
    }
    restoring.emplace_back(std::move(snapshot->descriptor), std::move(snapshot->node));
  }
  const std::vector<bool> inserted = co_await capability_catalog_.insert_missing(std::move(restoring));
  const std::size_t kept = co_await capability_catalog_.insert_missing_unread(storage, std::move(unread));
  // Counts the pairs really inserted plus the unread ids taken over: flags true, false, true and 4
  // kept ids give 6.
  const auto restored = static_cast<std::size_t>(std::count(inserted.begin(), inserted.end(), true)) + kept;
  for (auto& [index, snapshot] : rewritten)
    if (inserted[index]) changed.push_back(std::move(snapshot));  // else registered again already

  // Gives the transaction a fixed order by capability id; the live entries and the rewritten rows
  // were collected separately.
  std::sort(changed.begin(), changed.end(),
            [](const auto& a, const auto& b) { return a.descriptor.capability_id < b.descriptor.capability_id; });
  // The storage is already attached and the catalog filled at this point, so an error here reports
  // the failed write but undoes neither.
  if (auto written = co_await upsert_tool_capability_snapshots(*storage, std::move(changed)); !written)
    co_return fail(written.error());
  co_return restored;
}

runtime::Task<Result<ValidatedToolCapabilityBindingV1>> DefaultToolRegistry::validate_capability_binding(
    ToolCapabilityBindingV1 binding) {
  auto node = co_await get_capability_node(binding.capability_id);
  if (!node) co_return fail(OrvaneError::invalid_input("能力不存在: " + binding.capability_id));
  // Passes this registry as the ToolRegistry that the free function asks about the live tool.
  co_return co_await validate_node_binding(*this, std::move(*node), std::move(binding));
}

// Checks from the binding towards the runtime: version and hash first, then the recorded
// availability, then whether the tool is really there. Each step has its own error, and a stale
// binding is reported as stale even if the tool is offline as well.
runtime::Task<Result<ValidatedToolCapabilityBindingV1>> validate_node_binding(ToolRegistry& registry,
                                                                              ExecutableToolNodeV1 node,
                                                                              ToolCapabilityBindingV1 binding) {
  if (node.capability_version != binding.capability_version || node.schema_hash != binding.schema_hash)
    co_return fail(OrvaneError::validation("能力绑定已过期: " + binding.capability_id));
  if (!node.availability.is_available())
    co_return fail(OrvaneError::validation("能力当前不可用: " + binding.capability_id + " (" +
                                           node.availability.reason() + ")"));
  // An available node does not prove a live tool, because the catalog and the tool map are changed
  // one after the other; get sees only tools that are registered and visible now.
  auto tool = co_await registry.get(node.runtime_tool_id);
  if (!tool) co_return fail(tool.error());
  // An offline runtime is its own kind, so UI actions can tell it from a
  // binding that is wrong.
  if (!*tool) co_return fail(OrvaneError::runtime_unavailable("能力运行时已离线: " + binding.capability_id));
  // Taken from the live tool, not from the node, so the result reflects the tool as it is
  // registered at this moment.
  auto approval = co_await registry.requires_approval(node.runtime_tool_id);
  if (!approval) co_return fail(approval.error());
  co_return ValidatedToolCapabilityBindingV1{
      .capability_id = node.capability_id,
      .capability_version = node.capability_version,
      .schema_hash = node.schema_hash,
      .runtime_tool_id = node.runtime_tool_id,
      .requires_approval = *approval,
  };
}

}  // namespace orvane::tools::registry
