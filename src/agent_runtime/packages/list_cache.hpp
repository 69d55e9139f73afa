// Package lists kept per folder while nothing they were read from has
// changed: the package generation (raised by every change made through the
// package commands), the two settings files the bridge reads (the agent
// folder's and the project's), and the existence of every installed folder a
// record names. A list holding a package that is not installed is never kept:
// the agent installs missing packages on its own, at a path only the bridge
// computes. So a kept list is the answer the bridge would give, without
// starting Node. Thread-safe; the lock is held only to copy or replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/product/records.hpp"
#include "util/file_stamp.hpp"

namespace orvane::agent_runtime::packages {

class PackageListCache {
 public:
  struct Key {
    std::filesystem::path agent_dir;
    std::filesystem::path cwd;
    bool user_only = false;
  };

  // What a list depends on, read before the bridge runs.
  struct Reading {
    std::uint64_t generation = 0;
    std::optional<util::FileStamp> user_settings, project_settings;
    bool operator==(const Reading&) const = default;
  };

  static Reading read(const Key& key, std::uint64_t generation);

  std::optional<std::vector<product::AgentPackageRecord>> find(const Key& key, std::uint64_t generation) const;
  // Kept only when nothing moved while the bridge ran (`before` still holds)
  // and every record's installed folder exists.
  void store(const Key& key, const Reading& before, std::uint64_t generation_now,
             const std::vector<product::AgentPackageRecord>& records);

 private:
  struct Entry {
    Reading reading;
    std::vector<product::AgentPackageRecord> records;
  };
  static constexpr std::size_t kMaxEntries = 64;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace orvane::agent_runtime::packages
