// The one handle to the back end's database "orvane.db" in the data
// directory. `init` creates the directory, opens the write connection, runs
// the migrations and repairs on it, hands it to the write actor and proves the
// read pool can serve. Afterwards every write goes through `writer` and every
// read through `pool`; nothing else opens the file. Shared by reference
// counting and never closed explicitly. It must be destroyed before the
// runtime whose executor it was started on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/read_pool.hpp"
#include "storage/write_actor.hpp"

namespace orvane::storage {

inline constexpr std::string_view kDatabaseFileName = "orvane.db";

class StorageEngine {
 public:
  // Must run on the runtime that will host the write actor; `after_commit`
  // is the write actor's hook for tests and benchmarks.
  static runtime::Task<Result<std::shared_ptr<StorageEngine>>> init(std::filesystem::path data_dir,
                                                                   read_pool::Limits limits = {},
                                                                   write_actor::AfterCommit after_commit = {});

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The database path as text; bytes that are not UTF-8 show as U+FFFD.
  const std::string& db_path() const { return db_path_; }
  const write_actor::WriteTx& writer() const { return writer_; }
  read_pool::ReadPool& pool() { return pool_; }

  StorageEngine(std::filesystem::path data_dir, std::string db_path, write_actor::WriteTx writer,
                read_pool::ReadPool pool)
      : data_dir_(std::move(data_dir)), db_path_(std::move(db_path)), writer_(std::move(writer)), pool_(std::move(pool)) {}

 private:
  std::filesystem::path data_dir_;
  std::string db_path_;
  write_actor::WriteTx writer_;
  read_pool::ReadPool pool_;
};

}  // namespace orvane::storage
