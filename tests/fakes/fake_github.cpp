#include "fakes/fake_github.hpp"
#include "fakes/fake_service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <stdexcept>

namespace orvane::fakes {

namespace asio = boost::asio;

std::string github_tarball(std::string_view top, std::vector<TarEntry> entries) {
  namespace tar = platform_node_runtime::testing;
  // A pax record counts its own length: "52 comment=<40 hex digits>\n".
  const std::string record = "52 comment=0123456789abcdef0123456789abcdef01234567\n";
  std::string root = std::string(top) + "/";
  std::vector<TarEntry> all = {tar::file("pax_global_header", record), tar::dir(root)};
  all.front().type = 'g';
  for (auto& e : entries) {
    e.name = root + e.name;
    all.push_back(std::move(e));
  }
  return tar::tar_gz(all);
}

std::string github_tarball(std::string_view top, const std::map<std::string, std::string>& files) {
  std::vector<TarEntry> entries;
  for (const auto& [path, content] : files) entries.push_back(platform_node_runtime::testing::file(path, content));
  return github_tarball(top, std::move(entries));
}

struct FakeGithub::State {
  enum class Mode { Serve, NotFound, Stall, Declare };
  mutable std::mutex mu;
  Mode mode = Mode::NotFound;
  std::string archive;
  std::uint64_t declared = 0;
  std::vector<http::ServerRequest> received;
};

FakeGithub::FakeGithub(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
  auto handler = [state = state_](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    State::Mode mode;
    std::string archive;
    std::uint64_t declared = 0;
    std::string path(request.path());
    {
      std::lock_guard lk(state->mu);
      mode = state->mode;
      archive = state->archive;
      declared = state->declared;
      state->received.push_back(std::move(request));
    }
    if (path == "/archive.tar.gz") co_return http::ServerResponse{.status = 200, .body = std::move(archive)};
    if (!path.starts_with("/repos/") || path.find("/tarball/") == std::string::npos)
      co_return http::ServerResponse{.status = 404, .body = "{\"message\":\"Not Found\"}"};
    switch (mode) {
      case State::Mode::Serve:
        co_return http::ServerResponse{.status = 302, .headers = {{"Location", "/archive.tar.gz"}}};
      case State::Mode::NotFound:
        co_return http::ServerResponse{.status = 404, .body = "{\"message\":\"Not Found\"}"};
      case State::Mode::Stall:
        co_await sleep_for(std::chrono::seconds(30));
        co_return http::ServerResponse{.status = 500};
      case State::Mode::Declare:
        break;
    }
    http::ServerResponse raw;
    raw.upgrade = [declared](asio::ip::tcp::socket socket) -> runtime::Task<void> {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) +
                         "\r\nConnection: close\r\n\r\n" + std::string(1024, 'x');
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      co_await sleep_for(std::chrono::milliseconds(200));
      socket.close(ec);
    };
    co_return raw;
  };
  auto server = http::Server::start(executor, {}, std::move(handler));
  if (!server) throw std::runtime_error("fake github: " + server.error().display());
  server_ = std::move(*server);
}

FakeGithub::~FakeGithub() = default;

void FakeGithub::serve(std::string archive) {
  std::lock_guard lk(state_->mu);
  state_->mode = State::Mode::Serve;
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

std::vector<http::ServerRequest> FakeGithub::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::string FakeGithub::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

}  // namespace orvane::fakes
