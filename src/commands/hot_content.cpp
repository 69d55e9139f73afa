/*
 * Two commands without arguments that pass the app handle to the content-package code and answer
 * its result as JSON, or its error as display text. The status is read directly, while the update
 * is awaited.
 */
#include "commands/hot_content.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "hot_content/hot_content.hpp"
#include "ipc/invocation.hpp"

namespace orvane::commands::hot_content {

namespace {

namespace hc = orvane::hot_content;

runtime::Task<Answer> hot_content_get_status(Invocation inv) {
  auto status = hc::hot_content_status(inv.app());
  if (!status) co_return Answer::reject(status.error().display());
  co_return Answer::resolve(hc::to_json(*status));
}

runtime::Task<Answer> hot_content_update(Invocation inv) {
  auto updating = hc::update_hot_content(inv.app(), hc::kRequestTimeout);
  // The task is awaited once, so it is moved into the await.
  auto summary = co_await std::move(updating);
  if (!summary) co_return Answer::reject(summary.error().display());
  co_return Answer::resolve(hc::to_json(*summary));
}

// The update's row names ConfigService although the handler itself passes on only the app handle
// and the timeout.
constexpr std::array kEntries = {
    ipc::task_command("hot_content_get_status", &hot_content_get_status, "", "", true),
    ipc::task_command("hot_content_update", &hot_content_update, "", "ConfigService(config)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::hot_content
