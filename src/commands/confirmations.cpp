/*
 * Serves the confirmation commands on top of the workbench functions. The create and resolve
 * handlers fetch the storage engine, turn page arguments into typed values and pass the awaited
 * result through the shared answer(). Input is fully read before the workbench call, so a
 * malformed call ends without reaching it. Listing needs no arguments and uses the shared
 * storage_query template instead of a handler of its own.
 */
#include "commands/confirmations.hpp"

#include <array>

#include "commands/workbench_answer.hpp"
#include "util/json_record.hpp"
#include "workbench/confirmations.hpp"

namespace orvane::workbench {
// Boost.Describe requires this in the struct's own namespace, which is why that namespace is
// opened here. A field added to the struct must be added to this list to be described. The payload
// member is read from the key "payloadJson".
BOOST_DESCRIBE_STRUCT(ConfirmationCreateInput, (), (source_type, source_id, kind, title, summary, payload))
ORVANE_JSON_FIELDS(ConfirmationCreateInput, {.member = "payload", .key = "payloadJson"})
}  // namespace orvane::workbench

namespace orvane::commands::confirmations {

namespace {

using namespace workbench_answer::names;

// The words the page may send as a decision, matched by read_enum in confirmation_resolve.
constexpr util::EnumName<wb::ConfirmationDecision> kDecisions[] = {
    {"approved", wb::ConfirmationDecision::Approved},
    {"rejected", wb::ConfirmationDecision::Rejected},
    {"cancelled", wb::ConfirmationDecision::Cancelled},
};

Result<wb::ConfirmationCreateInput> read_input(const ipc::Json& value) {
  return util::read_record<wb::ConfirmationCreateInput>(
      value, {.expected = "struct ConfirmationCreateInput", .form = util::JsonForm::ObjectOrFullArray});
}

runtime::Task<Answer> confirmation_create(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto input = inv.record_arg("input", &read_input);
  if (!input) co_return input.error();
  co_return answer(co_await wb::confirmation_create_impl(**storage, std::move(*input)));
}

runtime::Task<Answer> confirmation_resolve(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("id", "decision");
  if (!a) co_return std::move(a.error());
  auto& [id, word] = *a;
  auto decision = util::read_enum(word, kDecisions);
  // A word outside kDecisions, such as "maybe", is answered as an unreadable "decision" argument,
  // and the later reason is not looked at.
  if (!decision) co_return inv.unreadable("decision", decision.error().detail());
  auto reason = inv.opt_arg<std::string>("reason");
  if (!reason) co_return reason.error();
  co_return answer(co_await wb::confirmation_resolve_impl(**storage, std::move(id), *decision, std::move(*reason)));
}

constexpr std::array kEntries = {
    ipc::task_command("confirmation_create", &confirmation_create, "input", kStorageService, false),
    ipc::task_command("confirmation_list_pending", &storage_query<&wb::confirmation_list_pending>, "", kStorageService,
                      false),
    ipc::task_command("confirmation_resolve", &confirmation_resolve, "id,decision,reason", kStorageService, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::confirmations
