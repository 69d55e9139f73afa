#include "commands/inquiry_drafts.hpp"

#include <array>

#include "commands/workbench_answer.hpp"
#include "util/json_reader.hpp"
#include "workbench/inquiry_drafts.hpp"

namespace orvane::commands::inquiry_drafts {

namespace {

using ipc::Answer;
using ipc::Invocation;
using workbench_answer::answer;
using workbench_answer::kStorageService;
namespace wb = orvane::workbench;

constexpr std::string_view kInputFields[] = {"sessionId",    "executionId", "request",
                                             "answers",      "currentIndex", "collapsed"};

Result<wb::InquiryDraftInput> read_input(const ipc::Json& value) {
  auto in = util::FieldReader::lenient(value, "struct InquiryDraftInput", kInputFields);
  if (!in) return fail(in.error());
  wb::InquiryDraftInput input;
  in->required("sessionId", input.session_id);
  in->optional("executionId", input.execution_id);
  in->required("request", input.request);
  in->defaulted("answers", input.answers);
  in->defaulted("currentIndex", input.current_index);
  in->defaulted("collapsed", input.collapsed);
  if (auto done = in->done(); !done) return fail(done.error());
  return input;
}

runtime::Task<Answer> inquiry_draft_save(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto input = inv.record_arg("input", &read_input);
  if (!input) co_return input.error();
  co_return answer(co_await wb::inquiry_draft_save_impl(**storage, std::move(*input)));
}

struct DraftKey {
  std::string session_id;
  std::optional<std::string> execution_id;
};

std::expected<DraftKey, Answer> read_key(const Invocation& inv) {
  auto session = inv.arg<std::string>("sessionId");
  if (!session) return std::unexpected(session.error());
  auto execution = inv.opt_arg<std::string>("executionId");
  if (!execution) return std::unexpected(execution.error());
  return DraftKey{std::move(*session), std::move(*execution)};
}

runtime::Task<Answer> inquiry_draft_get(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto key = read_key(inv);
  if (!key) co_return key.error();
  co_return answer(co_await wb::inquiry_draft_get_impl(**storage, std::move(key->session_id), key->execution_id));
}

runtime::Task<Answer> inquiry_draft_delete(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto key = read_key(inv);
  if (!key) co_return key.error();
  co_return answer(co_await wb::inquiry_draft_delete_impl(**storage, std::move(key->session_id), key->execution_id));
}

constexpr std::array kEntries = {
    ipc::task_command("inquiry_draft_save", &inquiry_draft_save, "input", kStorageService, false),
    ipc::task_command("inquiry_draft_get", &inquiry_draft_get, "sessionId,executionId", kStorageService, false),
    ipc::task_command("inquiry_draft_delete", &inquiry_draft_delete, "sessionId,executionId", kStorageService, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::inquiry_drafts
