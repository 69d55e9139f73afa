/*
 * Gives the workflow code its shared database access and a few small checks. The three write
 * functions differ only in the message they build; send passes it to the write actor, waits for
 * the reply and turns a failure into text. Reads go through first_row instead and report a missing
 * row as a plain value, not as an error.
 */
#include "workflow_designer/store.hpp"

#include "chat/text.hpp"
#include "chat/write_reply.hpp"
#include "config/config_service.hpp"
#include "storage/engine.hpp"
#include "util/time.hpp"

namespace orvane::workflow_designer {

namespace {

namespace wa = storage::write_actor;

// The builder receives the reply handle and returns the message that carries it, which is how the
// actor's answer gets back to this wait.
template <typename Build>
runtime::Task<TextResult<void>> send(storage::StorageEngine& storage, Build build) {
  auto done = co_await chat::write_and_wait(storage.writer(), std::move(build));
  if (!done) co_return text_error(map_err(done.error()));
  co_return TextResult<void>{};
}

}  // namespace

std::string map_err(const OrvaneError& error) { return error.display(); }

runtime::Task<TextResult<void>> exec_write(storage::StorageEngine& storage, std::string_view sql, std::vector<Json> params) {
  // The builder captures by reference, which holds because this coroutine stays suspended until
  // send is done. It moves the parameters out, so it can serve one call only.
  co_return co_await send(storage, [&](wa::Done reply) {
    return wa::ExecRawWithParams{.sql = std::string(sql), .params = std::move(params), .reply = std::move(reply)};
  });
}

runtime::Task<TextResult<void>> exec_transaction(storage::StorageEngine& storage, std::vector<Statement> statements) {
  co_return co_await send(storage, [&](wa::Done reply) {
    return wa::ExecTransaction{.statements = std::move(statements), .reply = std::move(reply)};
  });
}

// For writes that must hit a row: the list travels as expect_changes, whereas exec_transaction
// passes no such demand.
runtime::Task<TextResult<void>> exec_transaction_checked(storage::StorageEngine& storage,
                                                         std::vector<Statement> statements,
                                                         std::vector<std::size_t> checked) {
  co_return co_await send(storage, [&](wa::Done reply) {
    return wa::ExecTransactionChecked{
        .statements = std::move(statements), .expect_changes = std::move(checked), .reply = std::move(reply)};
  });
}

// The id is joined as it stands. Under the path rules an absolute id would replace the data
// directory and ".." would climb out of it, so is_plain_path_component must hold before the result
// is used on disk.
std::filesystem::path workflow_workspace_dir(const std::filesystem::path& data_dir, std::string_view workflow_id) {
  return data_dir / "workflow-workspaces" / std::filesystem::path(std::string(workflow_id));
}

// The dot names point at existing folders, a slash would add levels, and a NUL would cut the name
// short in system calls. "a..b" passes, "a/b" does not.
bool is_plain_path_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Owner current_owner_user_id(const config::ConfigService& config) {
  // Trimming serves the test only: "  " gives no owner, while " u1 " is returned with its spaces.
  auto user = config.get().user_id;
  if (!user || chat::trim(*user).empty()) return std::nullopt;
  return user;
}

runtime::Task<TextResult<bool>> workflow_exists(storage::StorageEngine& storage, std::string workflow_id) {
  std::vector<Json> params{workflow_id};
  // The callback ignores the row, since finding one is already the answer.
  co_return co_await workbench::first_row(storage, "SELECT 1 FROM workflows WHERE id = ?", std::move(params),
                                          [](const workbench::Row&) { return TextResult<void>{}; });
}

runtime::Task<TextResult<std::optional<std::string>>> draft_revision_of(storage::StorageEngine& storage,
                                                                        std::string workflow_id) {
  std::optional<std::string> revision;
  std::vector<Json> params{workflow_id};
  auto read = co_await workbench::first_row(storage, "SELECT current_draft_revision_id FROM workflows WHERE id = ?",
                                            std::move(params), [&](const workbench::Row& row) {
                                              revision = row.opt_text(0);
                                              return TextResult<void>{};
                                            });
  // Only a failed query is an error; with no row the callback never runs and the revision stays
  // empty.
  if (!read) co_return text_error(std::move(read.error()));
  co_return revision;
}

}  // namespace orvane::workflow_designer
