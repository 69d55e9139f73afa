// The task runtime: a multi-threaded Asio pool that runs C++20 coroutines and
// a separate pool for blocking work (archives, exports, backups). Results that
// must reach the main thread go through the shell's post, never by waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace orvane::runtime {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // workers 0: one per hardware thread, at least 2.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Starts a detached task; an exception escaping it is logged, never rethrown.
  void spawn(Task<void> task);

  // Stops accepting work and joins the threads (idempotent).
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace orvane::runtime
