#include "runtime/runtime.hpp"

#include <sched.h>

#include <exception>

#include "logging/logger.hpp"

namespace orvane::runtime {

namespace {

// The CPUs this process may run on, not all the machine has: a worker past
// them only waits, and every waiter crowds the pool's one condition variable
// (glibc 2.36's can hang its signallers when many threads contend for it).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = std::max(2u, usable_cpus());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logging::error("orvane::runtime", "后台任务异常结束", {{"error", ex.what()}});
    } catch (...) {
      logging::error("orvane::runtime", "后台任务异常结束", {{"error", "unknown"}});
    }
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace orvane::runtime
