// Small helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fakes/block_on.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"

namespace orvane::bench {

// A new private folder under the temporary directory; the caller removes it.
inline std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Drops the engine and removes its folder. The write actor checkpoints and
// closes its connection on its own thread, deleting the database's side files,
// so it is closed and waited for first: a removal beside it races it.
inline void close_and_remove(std::shared_ptr<storage::StorageEngine>& engine, const std::filesystem::path& dir) {
  if (engine) engine->writer().close_and_wait(std::chrono::seconds(30));
  engine.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Writes `statements` in one transaction through the write actor; seeding is
// not what is measured, so a failure ends the run.
inline void write_rows(runtime::Runtime& rt, storage::StorageEngine& engine,
                       std::vector<storage::write_actor::Statement> statements) {
  namespace wa = storage::write_actor;
  auto done = fakes::block_on(rt, wa::request<void>(engine.writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  }));
  if (!done) std::abort();
}

// A migrated database in a fresh folder with its runtime, closed and removed
// at the end.
struct Database {
  Database() : dir(fresh_dir()) { engine = *fakes::block_on(rt, storage::StorageEngine::init(dir)); }
  ~Database() { close_and_remove(engine, dir); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The log is folded into the file after each seed: whether a read finds its
  // pages in the file or in the log would otherwise depend on the seed's size
  // and on when the last automatic checkpoint ran.
  void seed(std::vector<storage::write_actor::Statement> statements) {
    write_rows(rt, *engine, std::move(statements));
    namespace wa = storage::write_actor;
    auto folded = fakes::block_on(rt, wa::request<void>(engine->writer(), [](wa::Done reply) -> wa::WriteOp {
      return wa::ExecRawWithParams{"PRAGMA wal_checkpoint(TRUNCATE)", {}, std::move(reply)};
    }));
    if (!folded) std::abort();
  }

  // Appends a plain user message to session "s0" through the write actor, as
  // a send does; false when the append fails.
  bool append_user_message(std::string id, std::string content) {
    namespace wa = storage::write_actor;
    auto appended = fakes::block_on(rt, wa::request<void>(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
      return wa::AppendChatMessage{.id = std::move(id),
                                   .session_id = "s0",
                                   .role = "user",
                                   .content = std::move(content),
                                   .message_kind = "normal",
                                   .tool_calls = std::nullopt,
                                   .metadata = std::nullopt,
                                   .content_blocks = std::nullopt,
                                   .token_usage = std::nullopt,
                                   .reasoning_duration_ms = std::nullopt,
                                   .reply = std::move(reply)};
    }));
    return appended.has_value();
  }

  runtime::Runtime rt{2, 1};
  std::filesystem::path dir;
  std::shared_ptr<storage::StorageEngine> engine;
};

}  // namespace orvane::bench
