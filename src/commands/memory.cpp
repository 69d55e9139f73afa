#include "commands/memory.hpp"

#include <array>

#include "config/config_service.hpp"
#include "ipc/fault_answer.hpp"
#include "memory/core.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::memory {

namespace {

using ipc::Answer;
using ipc::Invocation;
using orvane::memory::MemoryCore;
using orvane::memory::MemoryEntryFilter;
using orvane::memory::MemoryStatus;
using storage::StorageEngine;
namespace store = orvane::memory;

Answer fault(std::string message, std::string_view operation) {
  return ipc::fault_answer(memory_command_fault(std::move(message), operation));
}

template <typename T>
Answer list_answer(const std::vector<T>& items) {
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (const auto& item : items) out.push_back(item);
  return Answer::resolve(std::move(out));
}

struct Caller {
  std::shared_ptr<MemoryCore> core;
  std::shared_ptr<StorageEngine> storage;
  std::string account;
  std::string profile;
};

// The services in the table's order and the caller's account.
std::expected<Caller, Answer> services(const Invocation& inv, bool with_core) {
  Caller c;
  if (with_core) {
    auto core = inv.service<MemoryCore>("core");
    if (!core) return std::unexpected(core.error());
    c.core = *core;
  }
  auto storage = inv.service<StorageEngine>("storage");
  if (!storage) return std::unexpected(storage.error());
  auto config = inv.service<config::ConfigService>("config");
  if (!config) return std::unexpected(config.error());
  c.storage = *storage;
  c.account = account_id(**config);
  return c;
}

// The active profile, after the arguments were read; a profile that cannot be
// found ends the command with the fault of its operation.
runtime::Task<std::optional<Answer>> find_profile(Caller& c, std::string_view operation) {
  auto profile = co_await active_memory_profile(*c.storage, c.account);
  if (!profile) co_return fault(std::move(profile.error()), operation);
  c.profile = std::move(*profile);
  co_return std::nullopt;
}

runtime::Task<Answer> memory_v2_list_candidates(Invocation inv) {
  constexpr std::string_view op = "memory.candidate.list";
  auto c = services(inv, true);
  if (!c) co_return c.error();
  MemoryEntryFilter filter;
  auto given = inv.opt_arg<ipc::Json>("filter");
  if (!given) co_return given.error();
  if (*given) {
    auto read = MemoryEntryFilter::read(**given);
    if (!read) co_return inv.unreadable("filter", read.error().detail());
    filter = std::move(*read);
  }
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  filter.account_id = c->account;
  filter.profile_id = c->profile;
  auto listed = co_await c->core->list_candidates(std::move(filter));
  if (!listed) co_return fault(listed.error().display(), op);
  co_return list_answer(*listed);
}

runtime::Task<Answer> transition(Invocation inv, MemoryStatus target, std::string_view op) {
  auto c = services(inv, true);
  if (!c) co_return c.error();
  auto ids = inv.arg<std::vector<std::string>>("ids");
  if (!ids) co_return ids.error();
  std::optional<std::string> reason;
  if (target == MemoryStatus::Rejected) {
    auto given = inv.opt_arg<std::string>("reason");
    if (!given) co_return given.error();
    reason = std::move(*given);
  }
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  auto moved = co_await c->core->transition_candidates(c->account, c->profile, std::move(*ids), target,
                                                      std::move(reason));
  if (!moved) co_return fault(moved.error().display(), op);
  co_return list_answer(*moved);
}

runtime::Task<Answer> memory_v2_approve_candidates(Invocation inv) {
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
  auto runs = co_await store::list_review_runs(c->storage->pool(), c->account, c->profile);
  if (!runs) co_return fault(runs.error().display(), op);
  co_return list_answer(*runs);
}

runtime::Task<Answer> memory_v2_list_profiles(Invocation inv) {
  constexpr std::string_view op = "memory.profile.list";
  auto c = services(inv, false);
  if (!c) co_return c.error();
  // The prologue also makes sure the built-in profile and an active row exist.
  if (auto failed = co_await find_profile(*c, op)) co_return std::move(*failed);
  auto listed = co_await store::list_profiles(*c->storage, c->account);
  if (!listed) co_return fault(std::move(listed.error()), op);
  co_return list_answer(*listed);
}

runtime::Task<Answer> memory_v2_create_profile(Invocation inv) {
  // Create and switch take only the account and ensure no built-in profile.
  auto r = services(inv, false);
  if (!r) co_return r.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  auto created = co_await store::create_profile(*r->storage, r->account, std::move(*name));
  if (!created) co_return fault(std::move(created.error()), "memory.profile.create");
  co_return Answer::resolve(ipc::AnswerJson(*created));
}

runtime::Task<Answer> memory_v2_switch_profile(Invocation inv) {
  auto r = services(inv, false);
  if (!r) co_return r.error();
  auto id = inv.arg<std::string>("profileId");
  if (!id) co_return id.error();
  auto switched = co_await store::switch_profile(*r->storage, r->account, std::move(*id));
  if (!switched) co_return fault(std::move(switched.error()), "memory.profile.switch");
  co_return Answer::resolve();
}

constexpr std::string_view kCoreServices = "MemoryCore(core),StorageEngine(storage),ConfigService(config)";
constexpr std::string_view kRegistryServices = "StorageEngine(storage),ConfigService(config)";

constexpr std::array kEntries = {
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

std::span<const ipc::CommandEntry> entries() { return kEntries; }

contracts::desktop_fault::ClientFaultV1 memory_command_fault(std::string message, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(
      OrvaneError::other(std::move(message)), operation, std::nullopt, std::nullopt);
}

}  // namespace orvane::commands::memory
