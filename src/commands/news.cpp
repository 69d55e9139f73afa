/*
 * Serves news as a JSON array in the order the fetch returned the items, or rejects the command
 * with the fetch's own error.
 */
#include "commands/news.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "news/feed.hpp"

namespace orvane::commands::news {

namespace {

using orvane::news::FeedList;

runtime::Task<Answer> get_ai_news(Invocation inv) {
  // A FeedList registered in the app state replaces the default feeds as a whole; the two are not
  // merged.
  auto custom = inv.state().get<FeedList>();
  // Named first: g++ 12 destroys a temporary built inside a co_await twice.
  FeedList feeds = custom ? *custom : FeedList{orvane::news::default_feeds()};
  auto items = co_await orvane::news::fetch_ai_news(std::move(feeds));
  if (!items) co_return Answer::reject(items.error());
  ipc::AnswerJson list = ipc::AnswerJson::array();
  for (const auto& item : *items) list.push_back(orvane::news::to_answer(item));
  co_return Answer::resolve(std::move(list));
}

constexpr std::array kEntries = {
    ipc::task_command("get_ai_news", &get_ai_news, "", "", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::news
