/*
 * Gives the page access to the true-source records: the bundle of a message, feedback on a claim
 * and the resolving of a reference. Each handler asks for the storage service first, then reads
 * its arguments, awaits the matching routine of the true_sources library and wraps a failure with
 * fault under its own operation name. A missing service or an unreadable argument is returned as
 * it is, without that wrapping.
 */
#include "commands/true_sources.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "storage/engine.hpp"
#include "true_sources/bundle.hpp"
#include "true_sources/resolve.hpp"

namespace orvane::commands::true_sources {

namespace {

namespace ts = orvane::true_sources;

// Has three outcomes: a database or library error is a fault, a message without a bundle resolves
// to null, and a bundle resolves to its JSON. The page must expect the null.
runtime::Task<Answer> true_sources_get_bundle(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto message = inv.arg<std::string>("messageId");
  if (!message) co_return message.error();
  auto bundle = co_await ts::get_bundle_for_message(**storage, std::move(*message));
  if (!bundle) co_return ipc::fault_answer(fault(std::move(bundle.error()), "true_sources.bundle.get"));
  if (!*bundle) co_return Answer::resolve(nullptr);
  co_return Answer::resolve(ipc::AnswerJson(**bundle));
}

// Success carries no data, so the answer is null; both strings are required and are moved into the
// library call.
runtime::Task<Answer> true_sources_record_feedback(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("claimId", "reason");
  if (!a) co_return std::move(a.error());
  auto& [claim, reason] = *a;
  auto recorded = co_await ts::record_feedback(**storage, std::move(claim), std::move(reason));
  if (!recorded) co_return ipc::fault_answer(fault(std::move(recorded.error()), "true_sources.feedback.record"));
  co_return Answer::resolve(nullptr);
}

// Besides storage, resolving needs the runtime and the shell. There is no "absent" result here:
// whatever could not be resolved arrives as an error and becomes a fault.
runtime::Task<Answer> true_sources_resolve_reference(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto reference = inv.arg<std::string>("referenceId");
  if (!reference) co_return reference.error();
  auto resolved = co_await ts::resolve_reference(**storage, inv.runtime(), inv.app(), std::move(*reference));
  if (!resolved) co_return ipc::fault_answer(fault(std::move(resolved.error()), "true_sources.reference.resolve"));
  co_return Answer::resolve(ipc::AnswerJson(*resolved));
}

// The argument and service texts repeat what the handlers ask for, so change both together.
constexpr std::array kEntries = {
    ipc::task_command("true_sources_get_bundle", &true_sources_get_bundle, "messageId", "StorageEngine(storage)", false),
    ipc::task_command("true_sources_record_feedback", &true_sources_record_feedback, "claimId,reason",
                      "StorageEngine(storage)", false),
    ipc::task_command("true_sources_resolve_reference", &true_sources_resolve_reference, "referenceId",
                      "StorageEngine(storage)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// Takes the error by value and consumes it, hence the moves at the call sites. Both optional codes
// are left empty, so no code is set from here.
contracts::desktop_fault::ClientFaultV1 fault(OrvaneError error, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(std::move(error), operation,
                                                                                        std::nullopt, std::nullopt);
}

}  // namespace orvane::commands::true_sources
