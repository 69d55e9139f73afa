#include "platform_node_runtime/prepare_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace orvane::platform_node_runtime {

namespace asio = boost::asio;

namespace {

// Resumes one waiter. Dropped without being run, it unlocks instead, so the
// lock cannot stay with a coroutine that will never resume.
template <typename Handler>
class Grant {
 public:
  Grant(AsyncMutex* owner, void (*unlock)(AsyncMutex*), Handler handler)
      : owner_(owner), unlock_(unlock), handler_(std::move(handler)) {}
  Grant(Grant&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), unlock_(other.unlock_), handler_(std::move(other.handler_)) {}
  Grant& operator=(Grant&&) = delete;
  ~Grant() {
    if (owner_) unlock_(owner_);
  }

  void operator()() {
    owner_ = nullptr;  // the resumed coroutine's Guard owns the lock now
    std::move(handler_)();
  }

 private:
  AsyncMutex* owner_;
  void (*unlock_)(AsyncMutex*);
  Handler handler_;
};

}  // namespace

runtime::Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        using H = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        auto release = [](AsyncMutex* m) { m->unlock(); };
        enqueue([grant = Grant<H>(this, release, std::move(handler)), executor]() mutable {
          asio::post(executor, std::move(grant));
        });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::is_free() {
  std::lock_guard lock(mutex_);
  return !locked_;
}

void AsyncMutex::enqueue(std::move_only_function<void()> grant) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(grant));
      return;
    }
    locked_ = true;
  }
  grant();
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

AsyncMutex& prepare_lock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

}  // namespace orvane::platform_node_runtime
