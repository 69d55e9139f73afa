/*
 * Serves one archive over loopback HTTP and misbehaves on request, so that resuming, time-outs and
 * digest checks of a downloader can be tested. Each GET takes the next scripted answer, and its
 * Range header is recorded in the same step. The coroutine then shapes the file, applies the range
 * and replies. Tests script answers first, run the download, then read ranges() to see where each
 * attempt resumed.
 */
#include "fakes/fake_download_store.hpp"

#include <charconv>
#include <mutex>

namespace orvane::fakes {

namespace {

constexpr std::string_view kPath = "/chrome-headless-shell.zip";

}  // namespace

// Held through a shared pointer by the store, the route handler and every running answer, so a
// reply still in progress keeps it alive.
struct FakeDownloadStore::State {
  std::string archive;
  std::mutex mu;
  std::vector<Answer> script{Answer::Serve};
  std::size_t next = 0;
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
  std::vector<std::optional<std::string>> ranges;

  // Recording and choosing under one lock keeps the nth range paired with the nth answer. The last
  // entry repeats: with two scripted answers, requests 0, 1, 2 get entries 0, 1, 1.
  Answer take(std::optional<std::string> range) {
    std::lock_guard lock(mu);
    ranges.push_back(std::move(range));
    Answer answer = script[std::min(next, script.size() - 1)];
    ++next;
    return answer;
  }
};

namespace {

using Answer = FakeDownloadStore::Answer;

// Understands only the open form "bytes=N-": "bytes=100-" gives 100. A closed range, a missing
// number or stray characters give nothing, and the caller then sends the whole file.
std::optional<std::size_t> range_start(const std::optional<std::string>& range) {
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  std::size_t start = 0;
  const char* first = range->data() + 6;
  const char* last = range->data() + range->size() - 1;
  auto [end, ec] = std::from_chars(first, last, start);
  if (ec != std::errc() || end != last) return std::nullopt;
  return start;
}

runtime::Task<http::ServerResponse> answer(std::shared_ptr<FakeDownloadStore::State> state,
                                           http::ServerRequest request) {
  std::optional<std::string> range;
  if (auto header = request.header("Range")) range = std::string(*header);
  const Answer kind = state->take(range);
  http::ServerResponse response;
  if (kind == Answer::NotFound) {
    response.status = 404;
    co_return response;
  }
  // Delays the head only; afterwards the request is served normally, range included.
  if (kind == Answer::SlowHead) co_await sleep_for(state->pause);

  std::string file = state->archive;
  // The length stays the same, so a size comparison passes and only the content gives it away.
  // Both changes come before the range is applied, so offsets and totals refer to the altered
  // file.
  if (kind == Answer::WrongDigest) file = std::string(file.size(), 'x');
  if (kind == Answer::OverLong) file += std::string(1024, 'y');
  auto start = kind == Answer::IgnoreRange ? std::nullopt : range_start(range);
  if (start) {
    // A start equal to the size is refused too: resuming a complete 100-byte file with
    // "bytes=100-" gets 416.
    if (*start >= file.size()) {
      response.status = 416;
      co_return response;
    }
    response.status = 206;
    // The end position is inclusive: a 100-byte file resumed at 40 announces "bytes 40-99/100" and
    // sends 60 bytes.
    response.headers.push_back({"Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                     std::to_string(file.size() - 1) + "/" +
                                                     std::to_string(file.size())});
    file = file.substr(*start);
  }
  if (kind != Answer::StallBody) {
    response.body = std::move(file);
    co_return response;
  }
  // Half of the body, then silence longer than the reader waits for a piece.
  response.stream = [half = file.substr(0, file.size() / 2), pause = state->pause](http::ChunkWriter& out) {
    // The inner lambda captures nothing and takes its values as parameters, because parameters are
    // stored in the coroutine while captures would vanish with the temporary lambda.
    return [](http::ChunkWriter& writer, std::string bytes, std::chrono::milliseconds wait) -> runtime::Task<void> {
      // A failed write ends the stream at once instead of sitting out the pause.
      if (!co_await writer.write(std::move(bytes))) co_return;
      co_await sleep_for(wait);
    }(out, half, pause);
  };
  co_return response;
}

}  // namespace

FakeDownloadStore::FakeDownloadStore(boost::asio::any_io_executor executor, std::string archive)
    : state_(std::make_shared<State>()), service_(std::move(executor)) {
  // Filled in before the route exists, so no request can meet an empty archive.
  state_->archive = std::move(archive);
  service_.on_call("GET", std::string(kPath), [state = state_](http::ServerRequest request) {
    return answer(state, std::move(request));
  });
}

// Starts again at the first answer but keeps the recorded ranges, so ranges() still covers every
// request since construction.
void FakeDownloadStore::script(std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  state_->script = std::move(answers);
  state_->next = 0;
}

void FakeDownloadStore::set_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mu);
  state_->pause = pause;
}

std::string FakeDownloadStore::url() const { return service_.url(kPath); }

std::vector<std::optional<std::string>> FakeDownloadStore::ranges() const {
  std::lock_guard lock(state_->mu);
  return state_->ranges;
}

}  // namespace orvane::fakes
