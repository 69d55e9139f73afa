/*
 * Gives the page access to the memory store: entries, candidates, journey, settings, backups,
 * Hermes import and export, session search, review runs and profiles. Most commands share a
 * prologue that must run in order: fetch the services and the account, read the arguments, find
 * the active profile, and only then call the memory core with that account and profile. Templates
 * cover the two recurring shapes, a record filled with the caller's scope and a command working on
 * a path. Creating and switching profiles need the account alone. Errors from the store become
 * faults named after the operation, while argument and service errors are returned as they came.
 */
#include "commands/memory.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "ipc/fault_answer.hpp"
#include "memory/core.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::memory {

namespace {

using orvane::memory::MemoryCore;
using orvane::memory::MemoryEntryUpdate;
using orvane::memory::MemoryStatus;
using storage::StorageEngine;
namespace store = orvane::memory;

// Joins the two steps the handlers need on failure: build the fault for the operation, then wrap
// it as an answer.
Answer fault(std::string message, std::string_view operation) {
  return ipc::fault_answer(memory_command_fault(std::move(message), operation));
}

// Relies on the element type converting to JSON by itself. An empty list is answered as an empty
// array, not as null.
template <typename T>
Answer list_answer(const std::vector<T>& items) {
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (const auto& item : items) out.push_back(item);
  return Answer::resolve(std::move(out));
}

// What a command knows about who is calling. services() fills everything but `profile`, which
// stays empty until find_profile has succeeded.
struct Caller {
  // Null when services() was called without the core, as the profile commands do; those must not
  // use it.
  std::shared_ptr<MemoryCore> core;
  std::shared_ptr<StorageEngine> storage;
  std::string account;
  std::string profile;
};

// The services in the table's order and the caller's account.
std::expected<Caller, Answer> services(const Invocation& inv, bool with_core) {
  Caller c;
  // The core is looked up first, so it is the one reported when several services are absent.
  if (with_core) {
    auto core = inv.service<MemoryCore>("core");
    if (!core) return std::unexpected(core.error());
    c.core = *core;
  }
  auto s = inv.services<StorageEngine, config::ConfigService>("storage", "config");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, config] = *s;
  c.storage = storage;
  // The account comes from the configuration service and not from the page's arguments.
  c.account = account_id(*config);
  return c;
}

// The active profile, after the arguments were read; a profile that cannot be
// found ends the command with the fault of its operation.
runtime::Task<std::optional<Answer>> find_profile(Caller& c, std::string_view operation) {
  // An empty result means go on, with `c.profile` now set; a filled one is the finished answer the
  // caller must return. The caller's record is taken by reference and has to live until this task
  // is done.
  auto profile = co_await active_memory_profile(*c.storage, c.account);
  if (!profile) co_return fault(std::move(profile.error()), operation);
  c.profile = std::move(*profile);
  co_return std::nullopt;
}

// A record argument read by its own reader; absent or null gives the empty
// record unless it is required.
template <typename T>
std::expected<T, Answer> record_arg(const Invocation& inv, std::string_view key, bool required) {
  auto given = inv.opt_arg<ipc::Json>(key);
  if (!given) return std::unexpected(given.error());
  // `given` has two layers: the outer one failed if the argument could not be read, the inner one
  // is empty if it was absent or null. So a missing optional filter gives a default record, while
  // a missing required one gives the missing-key error.
  if (!*given) {
    if (required) return std::unexpected(inv.missing_key(key));
    return T{};
  }
  // The first star opens the expected, the second the optional, which leaves the JSON value for
  // the record's own reader.
  auto read = T::read(**given);
  if (!read) return std::unexpected(inv.unreadable(key, read.error().detail()));
  return std::move(*read);
}

// Answers a single record. The overload for vectors below is more specialized and is chosen for
// lists, so in_scope and file_command can call the same name for either.
template <typename T>
Answer result_answer(const T& result) {
  return Answer::resolve(ipc::AnswerJson(result));
}

template <typename T>
Answer result_answer(const std::vector<T>& items) {
  return list_answer(items);
}

// A call on a record of the caller's scope: the record under `key` (absent
// means empty unless required) with the caller's account and profile put
// in, handed to `call`.
template <typename Record, typename Out>
runtime::Task<Answer> in_scope(Invocation inv, std::string_view op, std::string_view key, bool required,
                               runtime::Task<Result<Out>> (MemoryCore::*call)(Record) const) {
  // The core is always needed here, because `call` is one of its member functions.
  auto c = services(inv, true);
  if (!c) co_return c.error();
  // The record type is deduced from the parameter of `call`, so handing in another member function
  // also selects another reader.
  auto record = record_arg<Record>(inv, key, required);
  if (!record) co_return record.error();
  // The profile is looked up after the record was read; an unreadable record is therefore answered
  // without a query for the profile.
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  // Set after reading, so account or profile ids that came with the page's record are overwritten
  // with the caller's own.
  record->account_id = c->account;
  record->profile_id = c->profile;
  // The pointer is applied to the core itself, and the record is moved in. Only const member
  // functions taking one record by value fit this signature.
  auto done = co_await ((*c->core).*call)(std::move(*record));
  if (!done) co_return fault(done.error().display(), op);
  co_return result_answer(*done);
}

runtime::Task<Answer> memory_v2_list_candidates(Invocation inv) {
  // The operation name and key are string literals, so the views in_scope holds stay valid while
  // it is suspended. The same goes for the other commands built on it.
  co_return co_await in_scope(std::move(inv), "memory.candidate.list", "filter", false, &MemoryCore::list_candidates);
}

runtime::Task<Answer> memory_v2_list_entries(Invocation inv) {
  co_return co_await in_scope(std::move(inv), "memory.entry.list", "filter", false, &MemoryCore::list_entries);
}

// Does not use in_scope because the core's update takes account and profile as arguments of their
// own, beside the record.
runtime::Task<Answer> memory_v2_update_entry(Invocation inv) {
  constexpr std::string_view op = "memory.entry.update";
  auto c = services(inv, true);
  if (!c) co_return c.error();
  auto input = record_arg<MemoryEntryUpdate>(inv, "input", true);
  if (!input) co_return input.error();
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  auto updated = co_await c->core->update_entry_scoped(c->account, c->profile, std::move(*input));
  if (!updated) co_return fault(updated.error().display(), op);
  co_return Answer::resolve(ipc::AnswerJson(*updated));
}

runtime::Task<Answer> memory_v2_delete_entry(Invocation inv) {
  constexpr std::string_view op = "memory.entry.delete";
  auto c = services(inv, true);
  if (!c) co_return c.error();
  // Only `permanent` may be left out. A call with an id and expectedRevision 3 goes to the core as
  // permanent false with revision 3; without a revision it ends at the check below.
  auto a = inv.args<std::string, std::optional<bool>, std::int64_t>("id", "permanent", "expectedRevision");
  if (!a) co_return std::move(a.error());
  auto& [id, permanent, revision] = *a;
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  // The revision is passed along for the core to judge; nothing is compared here.
  auto deleted = co_await c->core->delete_entry_scoped(c->account, c->profile, std::move(id),
                                                       permanent.value_or(false), revision);
  if (!deleted) co_return fault(deleted.error().display(), op);
  co_return Answer::resolve();
}

runtime::Task<Answer> memory_v2_list_journey(Invocation inv) {
  co_return co_await in_scope(std::move(inv), "memory.journey.list", "filter", false, &MemoryCore::list_journey);
}

runtime::Task<Answer> memory_v2_get_settings(Invocation inv) {
  constexpr std::string_view op = "memory.settings.get";
  auto c = services(inv, true);
  if (!c) co_return c.error();
  // With no arguments to read, the profile lookup follows the services directly.
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  auto settings = co_await c->core->get_settings_scoped(c->account, c->profile);
  if (!settings) co_return fault(settings.error().display(), op);
  co_return Answer::resolve(ipc::AnswerJson(*settings));
}

runtime::Task<Answer> memory_v2_update_settings(Invocation inv) {
  // The settings are required: were they optional, a call without them would send a default record
  // to the update.
  co_return co_await in_scope(std::move(inv), "memory.settings.update", "settings", true, &MemoryCore::update_settings);
}

// The four file commands: services, the `path` argument, the caller's
// profile, then `body` with them; its result is the answer.
template <typename Body>
runtime::Task<Answer> file_command(Invocation inv, std::string_view op, Body body) {
  auto c = services(inv, true);
  // The path is read as a PagePath, and only its text is handed to the body.
  if (!c) co_return c.error();
  auto path = inv.arg<ipc::PagePath>("path");
  if (!path) co_return path.error();
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  // The body gets the caller by reference. `c` lives in this frame until the body's task has
  // finished, so the task may go on using it.
  auto done = co_await body(inv.runtime(), *c, std::move(path->text));
  if (!done) co_return fault(done.error().display(), op);
  // A result without a value has nothing to dereference, so the choice is made at compile time:
  // such bodies answer empty, the others answer their record or list.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) co_return Answer::resolve();
  else co_return result_answer(*done);
}

runtime::Task<Answer> memory_v2_create_backup(Invocation inv) {
  // The lambda is no coroutine itself; it returns the core's task, which file_command then awaits.
  // It captures nothing, and the three bodies below follow the same pattern.
  auto body = [](runtime::Runtime& rt, const Caller& c, std::string path) {
    return c.core->create_backup_scoped(rt, c.account, c.profile, std::move(path));
  };
  co_return co_await file_command(std::move(inv), "memory.backup.create", body);
}

runtime::Task<Answer> memory_v2_restore_backup(Invocation inv) {
  auto body = [](runtime::Runtime& rt, const Caller& c, std::string path) {
    // Restore takes the path before account and profile, unlike the other three calls. Strings in
    // the wrong order would still compile.
    return c.core->restore_backup_scoped(rt, std::move(path), c.account, c.profile);
  };
  co_return co_await file_command(std::move(inv), "memory.backup.restore", body);
}

runtime::Task<Answer> memory_v2_export_hermes(Invocation inv) {
  auto body = [](runtime::Runtime& rt, const Caller& c, std::string path) {
    return c.core->export_hermes_to_dir(rt, c.account, c.profile, std::move(path));
  };
  co_return co_await file_command(std::move(inv), "memory.hermes.export", body);
}

runtime::Task<Answer> memory_v2_import_hermes(Invocation inv) {
  // The path is the directory to read from; as in the export above, account and profile come
  // before it.
  auto body = [](runtime::Runtime& rt, const Caller& c, std::string path) {
    return c.core->import_hermes_from_dir(rt, c.account, c.profile, std::move(path));
  };
  co_return co_await file_command(std::move(inv), "memory.hermes.import", body);
}

runtime::Task<Answer> memory_v2_session_search(Invocation inv) {
  // The request may be left out, in which case the search runs with a default record that holds
  // only the caller's scope.
  co_return co_await in_scope(std::move(inv), "memory.session.search", "request", false, &MemoryCore::session_search);
}

// Approve and reject are the same move with a different target, and the target also decides
// whether a reason is read.
runtime::Task<Answer> transition(Invocation inv, MemoryStatus target, std::string_view op) {
  auto c = services(inv, true);
  if (!c) co_return c.error();
  auto ids = inv.arg<std::vector<std::string>>("ids");
  if (!ids) co_return ids.error();
  std::optional<std::string> reason;
  // A reason is read only for a rejection; one sent with an approval is not looked at. When a
  // rejection leaves it out, `reason` stays empty and the command goes on.
  if (target == MemoryStatus::Rejected) {
    auto given = inv.opt_arg<std::string>("reason");
    if (!given) co_return given.error();
    reason = std::move(*given);
  }
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  // The ids go to the core in one call, and the records it returns are answered as a list.
  auto moved = co_await c->core->transition_candidates(c->account, c->profile, std::move(*ids), target,
                                                      std::move(reason));
  if (!moved) co_return fault(moved.error().display(), op);
  co_return list_answer(*moved);
}

runtime::Task<Answer> memory_v2_approve_candidates(Invocation inv) {
  // Approving means moving the candidates to Active.
  co_return co_await transition(std::move(inv), MemoryStatus::Active, "memory.candidate.approve");
}

runtime::Task<Answer> memory_v2_reject_candidates(Invocation inv) {
  co_return co_await transition(std::move(inv), MemoryStatus::Rejected, "memory.candidate.reject");
}

runtime::Task<Answer> memory_v2_list_review_runs(Invocation inv) {
  constexpr std::string_view op = "memory.review_run.list";
  auto c = services(inv, true);
  if (!c) co_return c.error();
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  // The runs are read from the storage pool by a free function, scoped by the same account and
  // profile as the core's calls.
  auto runs = co_await store::list_review_runs(c->storage->pool(), c->account, c->profile);
  if (!runs) co_return fault(runs.error().display(), op);
  co_return list_answer(*runs);
}

runtime::Task<Answer> memory_v2_list_profiles(Invocation inv) {
  constexpr std::string_view op = "memory.profile.list";
  // Listing profiles needs no core, so it also works when none is registered; `c.core` stays null
  // here.
  auto c = services(inv, false);
  if (!c) co_return c.error();
  // The prologue also makes sure the built-in profile and an active row exist.
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  auto listed = co_await store::list_profiles(*c->storage, c->account);
  // The profile functions used here give their error as text that can be moved straight in,
  // whereas errors from the core go through display().
  if (!listed) co_return fault(std::move(listed.error()), op);
  co_return list_answer(*listed);
}

runtime::Task<Answer> memory_v2_create_profile(Invocation inv) {
  // Create and switch take only the account and ensure no built-in profile.
  auto r = services(inv, false);
  if (!r) co_return r.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  // Only the account scopes the new profile; `r->profile` was not filled in and must not be used
  // here.
  auto created = co_await store::create_profile(*r->storage, r->account, std::move(*name));
  if (!created) co_return fault(std::move(created.error()), "memory.profile.create");
  co_return Answer::resolve(ipc::AnswerJson(*created));
}

runtime::Task<Answer> memory_v2_switch_profile(Invocation inv) {
  auto r = services(inv, false);
  if (!r) co_return r.error();
  auto id = inv.arg<std::string>("profileId");
  if (!id) co_return id.error();
  // The id goes to the store as given. On success the answer is empty, so the page has to list the
  // profiles again to see the change.
  auto switched = co_await store::switch_profile(*r->storage, r->account, std::move(*id));
  if (!switched) co_return fault(std::move(switched.error()), "memory.profile.switch");
  co_return Answer::resolve();
}

// Both lists follow the lookup order in services(), with the core first when it is asked for.
constexpr std::string_view kCoreServices = "MemoryCore(core),StorageEngine(storage),ConfigService(config)";
constexpr std::string_view kRegistryServices = "StorageEngine(storage),ConfigService(config)";

// Rows using kCoreServices belong to handlers that call services() with true, those using
// kRegistryServices to the three that pass false. The last flag is false throughout, and no
// handler here uses `inv.app()`.
constexpr std::array kEntries = {
    ipc::task_command("memory_v2_list_entries", &memory_v2_list_entries, "filter", kCoreServices, false),
    ipc::task_command("memory_v2_update_entry", &memory_v2_update_entry, "input", kCoreServices, false),
    ipc::task_command("memory_v2_delete_entry", &memory_v2_delete_entry, "id,permanent,expectedRevision",
                      kCoreServices, false),
    ipc::task_command("memory_v2_list_journey", &memory_v2_list_journey, "filter", kCoreServices, false),
    ipc::task_command("memory_v2_get_settings", &memory_v2_get_settings, "", kCoreServices, false),
    ipc::task_command("memory_v2_update_settings", &memory_v2_update_settings, "settings", kCoreServices, false),
    ipc::task_command("memory_v2_create_backup", &memory_v2_create_backup, "path", kCoreServices, false),
    ipc::task_command("memory_v2_restore_backup", &memory_v2_restore_backup, "path", kCoreServices, false),
    ipc::task_command("memory_v2_export_hermes", &memory_v2_export_hermes, "path", kCoreServices, false),
    ipc::task_command("memory_v2_import_hermes", &memory_v2_import_hermes, "path", kCoreServices, false),
    ipc::task_command("memory_v2_session_search", &memory_v2_session_search, "request", kCoreServices, false),
    ipc::task_command("memory_v2_list_candidates", &memory_v2_list_candidates, "filter", kCoreServices, false),
    ipc::task_command("memory_v2_approve_candidates", &memory_v2_approve_candidates, "ids", kCoreServices, false),
    ipc::task_command("memory_v2_reject_candidates", &memory_v2_reject_candidates, "ids,reason", kCoreServices,
                      false),
    ipc::task_command("memory_v2_list_review_runs", &memory_v2_list_review_runs, "", kCoreServices, false),
    ipc::task_command("memory_v2_list_profiles", &memory_v2_list_profiles, "", kRegistryServices, false),
    ipc::task_command("memory_v2_create_profile", &memory_v2_create_profile, "name", kRegistryServices, false),
    ipc::task_command("memory_v2_switch_profile", &memory_v2_switch_profile, "profileId", kRegistryServices, false),
};

}  // namespace

// Views the static table, so the span does not expire.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

// Wraps the text as a general error without either optional code, leaving the operation name to
// tell the faults apart. It lies outside the unnamed namespace, so code beyond these handlers can
// build the same fault.
contracts::desktop_fault::ClientFaultV1 memory_command_fault(std::string message, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(
      OrvaneError::other(std::move(message)), operation, std::nullopt, std::nullopt);
}

}  // namespace orvane::commands::memory
