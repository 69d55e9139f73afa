/*
 * Builds GitHub-style tarballs and answers archive, commit and raw-file requests over loopback
 * HTTP. The setters change one shared State under its mutex, and a single catch-all handler reads
 * it on each request, so a test can switch behaviour between requests. The handler copies what it
 * needs while locked and answers after unlocking, since some answers sleep. Until a test sets
 * something, tarball and commit queries get a 404.
 */
#include "fakes/fake_github.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

#include <nlohmann/json.hpp>

namespace orvane::fakes {

namespace asio = boost::asio;

// The record's count is 11 bytes up to and including "=", 40 digits and the newline: 11 + 40 + 1 =
// 52. A changed comment text needs a new count, because tar readers use it to find the record's
// end.
std::string github_tarball(std::string_view top, std::vector<TarEntry> entries) {
  namespace tar = platform_node_runtime::testing;
  // A pax record counts its own length: "52 comment=<40 hex digits>\n".
  const std::string record = "52 comment=0123456789abcdef0123456789abcdef01234567\n";
  std::string root = std::string(top) + "/";
  std::vector<TarEntry> all = {tar::file("pax_global_header", record), tar::dir(root)};
  // tar::file makes an ordinary entry; type 'g' turns it into a global header, which readers apply
  // as metadata and do not unpack as a file.
  all.front().type = 'g';
  for (auto& e : entries) {
    e.name = root + e.name;
    all.push_back(std::move(e));
  }
  return tar::tar_gz(all);
}

// Entries follow the map's path order. Only the top folder gets a directory entry, so for
// "skills/a.md" the reader has to create "skills/" itself.
std::string github_tarball(std::string_view top, const std::map<std::string, std::string>& files) {
  std::vector<TarEntry> entries;
  for (const auto& [path, content] : files) entries.push_back(platform_node_runtime::testing::file(path, content));
  return github_tarball(top, std::move(entries));
}

namespace {

constexpr std::string_view kCommitPath = "/repos/openai/plugins/commits/main";

http::ServerResponse not_found_response() { return {.status = 404, .body = "{\"message\":\"Not Found\"}"}; }

// A head that declares `length`, a few body bytes, then the connection closes.
http::ServerResponse declared_head(std::uint64_t length) {
  http::ServerResponse raw;
  // The body is 1024 bytes whatever was declared: with a length of 5000 the client is 3976 bytes
  // short when the socket closes. Taking the socket over allows a Content-Length that does not
  // match the body.
  raw.upgrade = [length](asio::ip::tcp::socket socket) -> runtime::Task<void> {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                       "\r\nConnection: close\r\n\r\n" + std::string(1024, 'x');
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    co_await sleep_for(std::chrono::milliseconds(200));
    socket.close(ec);
  };
  return raw;
}

}  // namespace

struct FakeGithub::State {
  enum class Mode { Redirect, Direct, NotFound, Stall, Declare };
  struct RawFile {
    int status = 200;
    std::string body;
    // When set, the handler answers through declared_head and ignores status and body.
    std::optional<std::uint64_t> declared;
  };
  mutable std::mutex mu;
  Mode mode = Mode::NotFound;
  std::string archive;
  std::uint64_t declared = 0;
  std::optional<std::string> sha, etag, date;
  std::optional<std::pair<int, std::string>> commit_answer;
  std::map<std::string, RawFile, std::less<>> raw;
  std::map<std::string, std::size_t, std::less<>> counts;

  // Runs with mu held by the handler. A fixed commit_answer wins, then a missing sha gives 404,
  // then a matching ETag gives 304. The ETag must equal the whole If-None-Match value, so a list
  // of tags does not match.
  http::ServerResponse commit(const http::ServerRequest& request) {
    if (commit_answer) return {.status = commit_answer->first, .body = commit_answer->second};
    if (!sha) return not_found_response();
    if (etag && request.header("if-none-match") == std::optional<std::string_view>(*etag)) return {.status = 304};
    nlohmann::json body = {{"sha", *sha}, {"commit", {{"committer", {{"date", date ? nlohmann::json(*date) : nullptr}}}}}};
    http::ServerResponse response{.status = 200, .body = body.dump()};
    if (etag) response.headers.push_back({"ETag", *etag});
    return response;
  }
};

FakeGithub::FakeGithub(asio::any_io_executor executor)
    : state_(std::make_shared<State>()), service_(std::move(executor)) {
  service_.otherwise([state = state_](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    std::string path(request.path());
    State::Mode mode;
    std::string archive;
    std::uint64_t declared = 0;
    std::optional<http::ServerResponse> answer;
    {
      // The lock ends with this block, before any co_await: a mutex held through the 30-second
      // stall would block every setter and other requests.
      std::lock_guard lk(state->mu);
      // Counted before an answer is chosen, so 404s and stalls count too.
      ++state->counts[path];
      mode = state->mode;
      declared = state->declared;
      if (path == "/archive.tar.gz" || (mode == State::Mode::Direct && path.find("/tarball/") != std::string::npos))
        archive = state->archive;
      if (path == kCommitPath) answer = state->commit(request);
      // Looked up last and returned first, so a raw file at the commit path, the archive path or a
      // tarball path replaces the usual answer there.
      if (auto file = state->raw.find(path); file != state->raw.end()) {
        answer = file->second.declared ? declared_head(*file->second.declared)
                                       : http::ServerResponse{.status = file->second.status, .body = file->second.body};
      }
    }
    if (answer) co_return std::move(*answer);
    // Served in every mode, which lets a client follow the redirect even if the mode changed in
    // between.
    if (path == "/archive.tar.gz") co_return http::ServerResponse{.status = 200, .body = std::move(archive)};
    if (!path.starts_with("/repos/") || path.find("/tarball/") == std::string::npos) co_return not_found_response();
    switch (mode) {
      case State::Mode::Redirect:
        co_return http::ServerResponse{.status = 302, .headers = {{"Location", "/archive.tar.gz"}}};
      case State::Mode::Direct:
        co_return http::ServerResponse{.status = 200, .body = std::move(archive)};
      case State::Mode::NotFound:
        co_return not_found_response();
      case State::Mode::Stall:
        // A client that waits the full 30 seconds gets a 500, so its own timeout has to be shorter
        // for the stall to be seen.
        co_await sleep_for(std::chrono::seconds(30));
        co_return http::ServerResponse{.status = 500};
      case State::Mode::Declare:
        break;
    }
    co_return declared_head(declared);
  });
}

FakeGithub::~FakeGithub() = default;

void FakeGithub::serve(std::string archive) {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::Redirect;
  state_->archive = std::move(archive);
}

void FakeGithub::serve_direct(std::string archive) {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::Direct;
  state_->archive = std::move(archive);
}

void FakeGithub::not_found() {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::NotFound;
}

void FakeGithub::stall() {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::Stall;
}

void FakeGithub::declare_length(std::uint64_t length) {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::Declare;
  state_->declared = length;
}

void FakeGithub::head_commit(std::string sha, std::optional<std::string> etag, std::optional<std::string> date) {
  std::lock_guard lk(state_->mu);
  state_->sha = std::move(sha);
  state_->etag = std::move(etag);
  state_->date = std::move(date);
  // Without this reset an earlier commit_answer would still win over the new commit.
  state_->commit_answer.reset();
}

void FakeGithub::commit_answer(int status, std::string body) {
  std::lock_guard lk(state_->mu);
  state_->commit_answer = std::make_pair(status, std::move(body));
}

void FakeGithub::raw(std::string path, std::string body, int status) {
  std::lock_guard lk(state_->mu);
  // A second call for the same path replaces the first, including one made by raw_declared.
  state_->raw[std::move(path)] = State::RawFile{status, std::move(body), std::nullopt};
}

void FakeGithub::raw_declared(std::string path, std::uint64_t length) {
  std::lock_guard lk(state_->mu);
  state_->raw[std::move(path)] = State::RawFile{200, {}, length};
}

std::vector<http::ServerRequest> FakeGithub::requests() const { return service_.requests(); }

std::size_t FakeGithub::count(std::string_view path) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

std::string FakeGithub::base_url() const { return service_.url(); }

}  // namespace orvane::fakes
