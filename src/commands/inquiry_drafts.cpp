/*
 * Reads the page's arguments for three inquiry draft commands and passes them to the workbench
 * functions that do the storage work. Saving takes one input record, described here field by field
 * for the generic record reader; getting and deleting share a key of session and optional
 * execution. In each handler the storage is resolved first, then the argument, and either failure
 * ends the command before the workbench is called.
 */
#include "commands/inquiry_drafts.hpp"

#include <array>

#include "commands/workbench_answer.hpp"
#include "util/json_record.hpp"
#include "workbench/inquiry_drafts.hpp"

namespace orvane::workbench {
// The description sits in the struct's own namespace because Boost.Describe finds it by lookup
// there. A field added to the struct must be added to this list for the reader to know it.
BOOST_DESCRIBE_STRUCT(InquiryDraftInput, (), (session_id, execution_id, request, answers, current_index, collapsed))
// Left out, these keep their defaults; a null given for one is read as its type.
ORVANE_JSON_FIELDS(InquiryDraftInput, {.member = "answers", .null_refused = true},
                   {.member = "current_index", .null_refused = true}, {.member = "collapsed", .null_refused = true})
}  // namespace orvane::workbench

namespace orvane::commands::inquiry_drafts {

namespace {

using namespace workbench_answer::names;

// The JSON names of the three fields marked above, where they appear as C++ member names:
// current_index there is currentIndex here. Keep both lists in step.
constexpr std::string_view kInputDefaults[] = {"answers", "currentIndex", "collapsed"};

Result<wb::InquiryDraftInput> read_input(const ipc::Json& value) {
  return util::read_record<wb::InquiryDraftInput>(value, {.expected = "struct InquiryDraftInput",
                                                          .form = util::JsonForm::ObjectOrFullArray,
                                                          .defaulted = kInputDefaults});
}

runtime::Task<Answer> inquiry_draft_save(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto input = inv.record_arg("input", &read_input);
  if (!input) co_return input.error();
  co_return answer(co_await wb::inquiry_draft_save_impl(**storage, std::move(*input)));
}

// Names one draft for get and delete. The execution may be absent.
struct DraftKey {
  std::string session_id;
  std::optional<std::string> execution_id;
};

// The error type is a finished Answer, so a handler can return it unchanged.
std::expected<DraftKey, Answer> read_key(const Invocation& inv) {
  auto a = inv.args<std::string, std::optional<std::string>>("sessionId", "executionId");
  if (!a) return std::unexpected(std::move(a.error()));
  auto& [session, execution] = *a;
  return DraftKey{std::move(session), std::move(execution)};
}

runtime::Task<Answer> inquiry_draft_get(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto key = read_key(inv);
  if (!key) co_return key.error();
  // The session id is moved, but the execution id is passed from key itself, which stays alive in
  // this coroutine until the await is over.
  co_return answer(co_await wb::inquiry_draft_get_impl(**storage, std::move(key->session_id), key->execution_id));
}

runtime::Task<Answer> inquiry_draft_delete(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto key = read_key(inv);
  if (!key) co_return key.error();
  co_return answer(co_await wb::inquiry_draft_delete_impl(**storage, std::move(key->session_id), key->execution_id));
}

// The argument names must match the keys read in the handlers and in read_key.
constexpr std::array kEntries = {
    ipc::task_command("inquiry_draft_save", &inquiry_draft_save, "input", kStorageService, false),
    ipc::task_command("inquiry_draft_get", &inquiry_draft_get, "sessionId,executionId", kStorageService, false),
    ipc::task_command("inquiry_draft_delete", &inquiry_draft_delete, "sessionId,executionId", kStorageService, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::inquiry_drafts
