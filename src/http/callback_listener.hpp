// A loopback listener that waits for one browser redirect, the callback of
// an OAuth sign-in. It runs on the loopback server: every connection is read
// and answered on its own within the read deadline, so one that stays silent
// or slow (an idle pre-connection, a stray client) holds up no other. Each
// request head, up to its first line, goes to the judge, which gives the
// bytes to answer with (none: closed unanswered) and, when the request
// settles the wait, its outcome. A request that comes before the judge is
// given (the browser may be quicker than the caller) waits for it. The first
// outcome ends the wait, and the listener is closed before the wait returns.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"

namespace orvane::http {

template <class Outcome>
class CallbackListener {
 public:
  struct Reply {
    std::optional<std::string> answer;
    std::optional<Outcome> outcome;
  };
  using Judge = std::function<Reply(std::string_view head)>;

  // Binds 127.0.0.1 on an ephemeral port. Requests whose first line is
  // longer than `max_head_bytes` are judged by that much of it.
  static runtime::Task<Result<CallbackListener>> start(boost::asio::any_io_executor executor,
                                                       std::size_t max_head_bytes,
                                                       std::chrono::milliseconds read_limit) {
    auto [settle, settled] = runtime::Oneshot<Outcome>::create();
    auto shared = std::make_shared<Shared>(std::move(settle));
    auto judging = co_await shared->gate.lock();
    ServerOptions options;
    options.read_timeout = read_limit;
    options.idle_timeout = read_limit;
    auto server = Server::start(executor, options, [shared, max_head_bytes](Connection& connection) {
      return serve(shared, max_head_bytes, connection);
    });
    if (!server) co_return fail(server.error());
    co_return CallbackListener(std::move(shared), std::move(*server), std::move(settled), std::move(judging));
  }

  std::uint16_t port() const { return server_->port(); }

  // The first outcome a request settles, or nothing once `deadline` passed.
  runtime::Task<std::optional<Outcome>> wait(Judge judge, std::chrono::steady_clock::duration deadline) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->judge = std::move(judge);
    }
    judging_.release();
    auto receiving = runtime::with_timeout(settled_.receive(), deadline);
    auto received = co_await std::move(receiving);
    co_await server_->stop(std::chrono::milliseconds(0));
    if (!received || !*received) co_return std::nullopt;
    co_return std::move(**received);
  }

 private:
  struct Shared {
    explicit Shared(typename runtime::Oneshot<Outcome>::Sender sender) : settle(std::move(sender)) {}
    runtime::AsyncMutex gate;  // held until the judge is given
    std::mutex mutex;
    Judge judge;
    std::optional<typename runtime::Oneshot<Outcome>::Sender> settle;  // taken by the first outcome
  };

  CallbackListener(std::shared_ptr<Shared> shared, std::unique_ptr<Server> server,
                   typename runtime::Oneshot<Outcome>::Receiver settled, runtime::AsyncMutex::Guard judging)
      : shared_(std::move(shared)),
        server_(std::move(server)),
        settled_(std::move(settled)),
        judging_(std::move(judging)) {}

  static runtime::Task<void> serve(std::shared_ptr<Shared> shared, std::size_t max_head_bytes, Connection& connection) {
    std::string head;
    std::array<char, 1024> chunk;
    while (head.size() < max_head_bytes && head.find('\n') == std::string::npos) {
      const std::size_t room = std::min(chunk.size(), max_head_bytes - head.size());
      auto [error, n] = co_await connection.read_some(boost::asio::buffer(chunk.data(), room));
      head.append(chunk.data(), n);
      if (error) break;
    }
    if (head.find('\n') != std::string::npos) connection.prove();
    (void)co_await shared->gate.lock();
    Judge judge;
    {
      std::lock_guard lock(shared->mutex);
      judge = shared->judge;
    }
    if (!judge) co_return;  // the listener went without a wait
    Reply reply = judge(head);
    if (reply.answer) (void)co_await connection.write(*reply.answer);
    if (!reply.outcome) co_return;
    std::optional<typename runtime::Oneshot<Outcome>::Sender> settle;
    {
      std::lock_guard lock(shared->mutex);
      settle = std::exchange(shared->settle, std::nullopt);
    }
    if (settle) settle->send(std::move(*reply.outcome));
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Server> server_;
  typename runtime::Oneshot<Outcome>::Receiver settled_;
  runtime::AsyncMutex::Guard judging_;
};

}  // namespace orvane::http
