// The pool of read-only connections to the database. At most `max_connections`
// are open, opened on demand; a caller that finds none free waits in arrival
// order up to the acquire time-out. A connection is health-tested before it is
// handed out, closed once older than its lifetime or idle too long. The
// connections are opened read-only, so nothing that borrows one can write.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/sqlite.hpp"

namespace orvane::storage::read_pool {

struct Limits {
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
};

class PoolState;

// A borrowed connection; going out of scope returns it to the pool.
class ReadLease {
 public:
  ReadLease(ReadLease&&) noexcept = default;
  ReadLease& operator=(ReadLease&& other) noexcept;
  ~ReadLease() { release(); }

  sqlite::Connection& connection() { return *conn_; }
  sqlite::Connection* operator->() { return conn_.get(); }

 private:
  friend class PoolState;
  ReadLease(std::shared_ptr<PoolState> pool, std::unique_ptr<sqlite::Connection> conn,
            std::chrono::steady_clock::time_point opened)
      : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened) {}

  void release();

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::chrono::steady_clock::time_point opened_;
};

class ReadPool {
 public:
  ReadPool(std::filesystem::path db_path, Limits limits = {});

  // Borrows a connection; fails with OrvaneError::Storage on a time-out or
  // when a connection cannot be opened.
  runtime::Task<Result<ReadLease>> acquire();

  // Open connections, borrowed or idle (for tests and diagnostics).
  std::size_t open_connections() const;

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace orvane::storage::read_pool
